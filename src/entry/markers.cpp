// markers.cpp - the module's two marker strings.
//
// A host identifies a module by a string table of two entries, in US English
// (language 1033):
//   100  "Quobel R11 native"
//   101  "not inlined"
// No code reads them; the module only carries them, where a host finds them
// without running anything and without an exported symbol. On ELF platforms
// they are notes in an allocated SHT_NOTE section, so the linker puts them in
// a PT_NOTE segment: readable from the file through its section headers and
// from the loaded image through its program headers. Each entry is one note:
//   name  "Quobel" (namesz 7, NUL included)
//   type  1, a string-table entry
//   desc  uint32 id, uint32 language, then the text in UTF-8 with its NUL;
//         descsz counts exactly these bytes, and padding to 4 follows.
// All words are in the file's byte order.

#if defined(__ELF__)

#define TEMBRAX_MARKER_NOTE(id, text)                                        \
    ".balign 4\n"                                                          \
    ".long 7\n"                                                            \
    ".long 2f - 1f\n"                                                      \
    ".long 1\n"                                                            \
    ".asciz \"Quobel\"\n"                                                  \
    ".balign 4\n"                                                          \
    "1: .long " #id "\n"                                                   \
    ".long 1033\n"                                                         \
    ".asciz \"" text "\"\n"                                                \
    "2: .balign 4\n"

__asm__(".pushsection .note.quobel.strings, \"a\", %note\n"
        TEMBRAX_MARKER_NOTE(100, "Quobel R11 native")
        TEMBRAX_MARKER_NOTE(101, "not inlined")
        ".popsection\n");

#endif
