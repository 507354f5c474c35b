/*
 * kw.h - the host's array services, as a module sees them.
 *
 * A host array is reached only through an opaque kwHandle pointer and the
 * functions below, which the host exports from libkw. Usable from C and C++.
 */
#ifndef KW_H
#define KW_H

#ifdef __cplusplus
extern "C" {
#else
#include <stdbool.h>
#endif

typedef struct kwHandle kwHandle;

bool kwIsDouble(const kwHandle* array);
bool kwIsEmpty(const kwHandle* array);
int kwGetM(const kwHandle* array);
int kwGetN(const kwHandle* array);
int kwGetNumberOfElements(const kwHandle* array);
double* kwGetPr(const kwHandle* array);
kwHandle* kwCreateDoubleMatrix(int rows, int cols, int flag);

#ifdef __cplusplus
}
#endif

#endif /* KW_H */
