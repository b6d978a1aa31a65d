// Included first by every file of the UEFI stub: the stub's own symbols are hidden, so
// the compiler reaches them PC-relative and the stub never uses the decompressor's
// address fix-up table, wherever the firmware loaded the image.
#pragma GCC visibility push(hidden)
