// Fresh random bytes for the kernel in the seed_table configuration table, followed by
// those of a seed table that an earlier boot stage left. Seed bytes are secrets: every
// block of them is zeroed before it goes back to the firmware.

#include <string.h>

#include "config_tables.h"
#include "console.h"
#include "firmware.h"
#include "periphery.h"
#include "uefi/dorva_guids.h"
#include "uefi/protocol/rng.h"

namespace {

// Asks the firmware's random number protocol for 32 new bytes, puts the kept bytes of an earlier
// seed table behind them and installs the result in that table's place. The earlier table is wiped
// and freed only after its bytes are copied and the new one is installed, so when
// refresh_seed_table returns an error the old seed is still there for the kernel.
// fetch_random_bytes works apart from this and fills a caller's buffer directly.
struct seed_table {
    uint32_t seed_byte_count;
    uint8_t seed_contents[];
};
static_assert(offsetof(seed_table, seed_contents) == 4, "seed_table layout");

constexpr uint32_t fresh_seed_bytes = 32;
constexpr uint32_t max_kept_seed_bytes = 512;

void retaining_warning(const seed_table* previous)
{
    if (previous != nullptr)
        stub_print("\x01" "4WARNING: Retaining bootloader-supplied seed only");
}

} // namespace

EFI_STATUS refresh_seed_table()
{
    EFI_BOOT_SERVICES* bs = boot_services();
    EFI_RNG_PROTOCOL* rng;
    EFI_STATUS status =
        bs->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&rng));
    if (status != EFI_SUCCESS)
        return status;

    auto* previous = static_cast<seed_table*>(lookup_config_table(DORVA_EFI_BOOT_SEED_GUID));
    uint32_t kept = 0;
    // A longer table is passed over whole, not cut to fit. With 64 earlier bytes total is 96 and
    // the block 100 bytes; with 600 the total stays 32.
    if (previous != nullptr && previous->seed_byte_count <= max_kept_seed_bytes)
        kept = previous->seed_byte_count;
    uint32_t total = fresh_seed_bytes + kept;
    uint32_t block_size = sizeof(seed_table) + total;

    seed_table* table;
    // Memory of this type is left alone when boot services end, until the kernel chooses to
    // reclaim it.
    status = bs->AllocatePool(EfiACPIReclaimMemory, block_size, reinterpret_cast<void**>(&table));
    if (status != EFI_SUCCESS) {
        stub_print("\x01" "4WARNING: Failed to allocate memory for RNG seed.\n");
        retaining_warning(previous);
        return status;
    }

    status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, fresh_seed_bytes, table->seed_contents);
    // Only a firmware that lacks the raw algorithm gets a second request, where the null pointer
    // selects its default one. Other errors go straight to the cleanup.
    if (status == EFI_UNSUPPORTED)
        status = rng->GetRNG(rng, nullptr, fresh_seed_bytes, table->seed_contents);
    if (status == EFI_SUCCESS) {
        table->seed_byte_count = total;
        if (kept != 0)
            memcpy(table->seed_contents + fresh_seed_bytes, previous->seed_contents, kept);
        status = bs->InstallConfigurationTable(&DORVA_EFI_BOOT_SEED_GUID, table);
    }
    if (status != EFI_SUCCESS) {
        // The whole block is cleared because a failed install comes after the random bytes, and
        // any kept ones, are already in it.
        memset(table, 0, block_size);
        bs->FreePool(table);
        stub_print("\x01" "4WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n");
        retaining_warning(previous);
        return status;
    }

    if (kept != 0) {
        memset(previous->seed_contents, 0, kept);
        bs->FreePool(previous);
    }
    return EFI_SUCCESS;
}

EFI_STATUS fetch_random_bytes(uint32_t size, void* buffer)
{
    EFI_RNG_PROTOCOL* rng;
    EFI_STATUS status = boot_services()->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr,
                                                        reinterpret_cast<void**>(&rng));
    if (status != EFI_SUCCESS)
        return status;
    return rng->GetRNG(rng, nullptr, size, static_cast<uint8_t*>(buffer));
}
