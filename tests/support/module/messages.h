// messages.h - the texts a call can end with: the module's four messages,
// word for word, and the two the host raises when it cannot make a result.
#ifndef TEMBRAX_TESTS_SUPPORT_MESSAGES_H
#define TEMBRAX_TESTS_SUPPORT_MESSAGES_H

namespace tembrax::testing {

inline constexpr char kArgCount[] = "Expect one, three or six input arguments.";
inline constexpr char kArgDouble[] = "Argument must be double.";
inline constexpr char kColumns[] = "Single argument should have three or six columns.";
inline constexpr char kArgsDouble[] = "Arguments must be double.";

inline constexpr char kOutOfMemory[] = "Out of memory.";
inline constexpr char kTooLarge[] = "Requested array exceeds the maximum array size.";

}  // namespace tembrax::testing

#endif  // TEMBRAX_TESTS_SUPPORT_MESSAGES_H
