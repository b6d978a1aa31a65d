/* Nothing of the C library's stdlib.h is provided: the image allocates from its own heap. */
#ifndef DORVA_LIBC_STDLIB_H
#define DORVA_LIBC_STDLIB_H
#include <stddef.h>
#endif
