// EFI_RNG_PROTOCOL: the firmware's random-number generator.
#pragma once

#include "uefi/types.h"

// Gives access to firmware entropy: GetInfo lists the supported algorithms as GUIDs, and GetRNG
// fills a caller's buffer using one of them.
constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID = {
    0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
// Asks for entropy as the source delivers it, not the output of a deterministic generator;
// firmware may not support it.
constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW = {
    0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};

typedef EFI_GUID EFI_RNG_ALGORITHM;

struct EFI_RNG_PROTOCOL;

// The list size is in bytes, 16 per GUID; a buffer that is too small gives EFI_BUFFER_TOO_SMALL
// and the size needed.
typedef EFI_STATUS(EFIAPI* EFI_RNG_GET_INFO)(IN EFI_RNG_PROTOCOL* This,
                                             IN OUT UINTN* RNGAlgorithmListSize,
                                             OUT EFI_RNG_ALGORITHM* RNGAlgorithmList);
// A NULL algorithm asks for the generator's default one.
typedef EFI_STATUS(EFIAPI* EFI_RNG_GET_RNG)(IN EFI_RNG_PROTOCOL* This,
                                            IN const EFI_RNG_ALGORITHM* RNGAlgorithm,
                                            IN UINTN RNGValueLength, OUT UINT8* RNGValue);

struct EFI_RNG_PROTOCOL {
    EFI_RNG_GET_INFO GetInfo;
    EFI_RNG_GET_RNG GetRNG;
};
static_assert(sizeof(EFI_RNG_PROTOCOL) == 8, "rng protocol layout");
