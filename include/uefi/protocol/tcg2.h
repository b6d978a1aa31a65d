// EFI_TCG2_PROTOCOL: the TPM 2.0 interface, here for its event log.
#pragma once

#include "uefi/types.h"

// Talks to the TPM through the firmware, by way of a table of seven function pointers. The event
// log is fetched with GetEventLog, which takes one log format and returns physical addresses
// inside firmware memory, not a copy. HashLogExtendEvent adds a measurement, extending a PCR and
// logging it, while SubmitCommand passes raw TPM commands. The remaining calls report capabilities
// and manage the PCR banks.
constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = {
    0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};

typedef UINT32 EFI_TCG2_EVENT_LOG_FORMAT;
// The older log format, whose entries hold a single SHA-1 digest.
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x00000001;
// The crypto-agile format, whose entries can hold a digest for each of several hash algorithms.
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x00000002;

// The format constants above are single bits, so a set of supported formats is their OR: both
// together make 3.
typedef UINT32 EFI_TCG2_EVENT_LOG_BITMAP;
typedef UINT32 EFI_TCG2_EVENT_ALGORITHM_BITMAP;

struct EFI_TCG2_PROTOCOL;
// Byte-packed TCG structures, not used by the stub.
struct EFI_TCG2_BOOT_SERVICE_CAPABILITY;
// Declared without a body: pointers to it can be passed, but it cannot be created or measured with
// sizeof here.
struct EFI_TCG2_EVENT;

typedef EFI_STATUS(EFIAPI* EFI_TCG2_GET_CAPABILITY)(
    IN EFI_TCG2_PROTOCOL* This, IN OUT EFI_TCG2_BOOT_SERVICE_CAPABILITY* ProtocolCapability);
// EventLogLastEntry is where the last entry starts, not where the log ends, so the log's length is
// that address minus EventLogLocation plus the size of the last entry. An empty log gives 0 as the
// last entry. EventLogTruncated is set when events were left out for lack of room.
typedef EFI_STATUS(EFIAPI* EFI_TCG2_GET_EVENT_LOG)(IN EFI_TCG2_PROTOCOL* This,
                                                   IN EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                                                   OUT EFI_PHYSICAL_ADDRESS* EventLogLocation,
                                                   OUT EFI_PHYSICAL_ADDRESS* EventLogLastEntry,
                                                   OUT BOOLEAN* EventLogTruncated);
typedef EFI_STATUS(EFIAPI* EFI_TCG2_HASH_LOG_EXTEND_EVENT)(IN EFI_TCG2_PROTOCOL* This,
                                                           IN UINT64 Flags,
                                                           IN EFI_PHYSICAL_ADDRESS DataToHash,
                                                           IN UINT64 DataToHashLen,
                                                           IN EFI_TCG2_EVENT* EfiTcgEvent);
typedef EFI_STATUS(EFIAPI* EFI_TCG2_SUBMIT_COMMAND)(IN EFI_TCG2_PROTOCOL* This,
                                                    IN UINT32 InputParameterBlockSize,
                                                    IN UINT8* InputParameterBlock,
                                                    IN UINT32 OutputParameterBlockSize,
                                                    IN UINT8* OutputParameterBlock);
typedef EFI_STATUS(EFIAPI* EFI_TCG2_GET_ACTIVE_PCR_BANKS)(IN EFI_TCG2_PROTOCOL* This,
                                                          OUT UINT32* ActivePcrBanks);
// The change takes effect after a restart; the call below then reports how it went.
typedef EFI_STATUS(EFIAPI* EFI_TCG2_SET_ACTIVE_PCR_BANKS)(IN EFI_TCG2_PROTOCOL* This,
                                                          IN UINT32 ActivePcrBanks);
typedef EFI_STATUS(EFIAPI* EFI_TCG2_GET_RESULT_OF_SET_ACTIVE_PCR_BANKS)(
    IN EFI_TCG2_PROTOCOL* This, OUT UINT32* OperationPresent, OUT UINT32* Response);

struct EFI_TCG2_PROTOCOL {
    EFI_TCG2_GET_CAPABILITY GetCapability;
    EFI_TCG2_GET_EVENT_LOG GetEventLog;
    EFI_TCG2_HASH_LOG_EXTEND_EVENT HashLogExtendEvent;
    EFI_TCG2_SUBMIT_COMMAND SubmitCommand;
    EFI_TCG2_GET_ACTIVE_PCR_BANKS GetActivePcrBanks;
    EFI_TCG2_SET_ACTIVE_PCR_BANKS SetActivePcrBanks;
    EFI_TCG2_GET_RESULT_OF_SET_ACTIVE_PCR_BANKS GetResultOfSetActivePcrBanks;
};
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetEventLog) == 4, "tcg2 protocol layout");
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 28, "tcg2 protocol layout");
