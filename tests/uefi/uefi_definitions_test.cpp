// The GUID constants against their registry form, and the layouts that only the host can
// check at run time.

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include "uefi/uefi.h"

namespace {

// "aabbccdd-eeff-gghh-iijj-kkllmmnnoopp" in the UEFI byte order.
EFI_GUID parse_guid(const char* text)
{
    // The %x conversions store through pointers to unsigned, so every field is read at full width
    // first and narrowed to its GUID type later.
    unsigned d1, d2, d3, b[8];
    // The widths follow the dashed groups, with the last two groups taken as single bytes; 11
    // conversions means that no group was missing or cut short.
    EXPECT_EQ(sscanf(text, "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &b[0], &b[1],
                     &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]),
              11);
    // At most four hex digits went into d2 and d3, so the casts lose nothing; braces would reject
    // the narrowing without them.
    EFI_GUID g = {d1, static_cast<UINT16>(d2), static_cast<UINT16>(d3), {}};
    // These eight bytes keep the order of the text, unlike the three integers before them, which
    // take the byte order of the host.
    for (int i = 0; i < 8; i++)
        g.Data4[i] = static_cast<UINT8>(b[i]);
    return g;
}

TEST(UefiDefinitions, GuidsMatchTheirRegistryForm)
{
    // Each row refers to the constant itself, so the comparison reads its own bytes. A constant
    // without a row here goes unchecked by the loop.
    struct {
        const EFI_GUID& guid;
        const char* text;
    } guids[] = {
        {EFI_LOADED_IMAGE_PROTOCOL_GUID, "5b1b31a1-9562-11d2-8e3f-00a0c969723b"},
        {EFI_DEVICE_PATH_PROTOCOL_GUID, "09576e91-6d3f-11d2-8e39-00a0c969723b"},
        {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, "964e5b22-6459-11d2-8e39-00a0c969723b"},
        {EFI_FILE_INFO_ID, "09576e92-6d3f-11d2-8e39-00a0c969723b"},
        {EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, "9042a9de-23dc-4a38-96fb-7aded080516a"},
        {EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, "387477c2-69c7-11d2-8e39-00a0c969723b"},
        {EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, "387477c1-69c7-11d2-8e39-00a0c969723b"},
        {EFI_RNG_PROTOCOL_GUID, "3152bca5-eade-433d-862e-c01cdc291f44"},
        {EFI_RNG_ALGORITHM_RAW, "e43176d7-b6e8-4827-b784-7ffdc4b68561"},
        {EFI_TCG2_PROTOCOL_GUID, "607f766c-7455-42be-930b-e4d76db2720f"},
        {EFI_LOAD_FILE2_PROTOCOL_GUID, "4006c0c1-fcb3-403e-996d-4a6c8724e06d"},
        {EFI_PCI_IO_PROTOCOL_GUID, "4cf5b200-68b8-4ca5-9eec-b23e3f50029a"},
        {EFI_CONSOLE_OUT_DEVICE_GUID, "d3b36f2c-d551-11d4-9a46-0090273fc14d"},
        {EFI_DTB_TABLE_GUID, "b1b621d5-f19c-41a5-830b-d9152c69aae0"},
        {EFI_PROPERTIES_TABLE_GUID, "880aaca3-4adc-4a04-9079-b747340825e5"},
        {EFI_RT_PROPERTIES_TABLE_GUID, "eb66918a-7eef-402a-842e-931d21c38ae9"},
        {EFI_TCG2_FINAL_EVENTS_TABLE_GUID, "1e2ed096-30e2-4254-bd89-863bbef82325"},
        {EFI_MEMORY_ATTRIBUTES_TABLE_GUID, "dcfa911d-26eb-469f-a220-38b7dc461220"},
        {EFI_GLOBAL_VARIABLE, "8be4df61-93ca-11d2-aa0d-00e098032b8c"},
        {BOOT_SHIM_VARIABLE_GUID, "605dab50-e046-4300-abb6-3dd810dd8b23"},
        {DORVA_EFI_ENTRY_CPU_REGS_GUID, "ef79e4aa-3c3d-4989-b902-07a943e550d2"},
        {DORVA_EFI_SCREEN_DESCRIPTION_GUID, "e03fc20a-85dc-406e-b90e-4ab502371d95"},
        {DORVA_EFI_RESERVATION_LIST_GUID, "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2"},
        {DORVA_EFI_MEASURED_BOOT_LOG_GUID, "b7799cb0-eca2-4943-9667-1fae07b747fa"},
        {DORVA_EFI_BOOT_SEED_GUID, "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"},
        {DORVA_EFI_INITRD_MEDIA_GUID, "5568e427-68fc-4f3d-ac74-ca555231cc68"},
    };
    for (const auto& g : guids) {
        EFI_GUID expected = parse_guid(g.text);
        // The fields take 4 + 2 + 2 + 8 = 16 bytes with no padding, so comparing raw memory is
        // exact. A mismatch prints its text and the loop goes on to the remaining rows.
        EXPECT_EQ(memcmp(&g.guid, &expected, sizeof expected), 0) << g.text;
    }
    // The byte order of a GUID in memory (the initrd's media node carries it so).
    const uint8_t initrd_bytes[16] = {0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                      0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68};
    // Both sides of the loop above are built through the struct's fields, so it cannot show how
    // they lie in memory; literal bytes can. On a little-endian host 5568e427 is stored as 27 e4
    // 68 55, while ac74 stays ac 74.
    EXPECT_EQ(memcmp(&DORVA_EFI_INITRD_MEDIA_GUID, initrd_bytes, 16), 0);
}

TEST(UefiDefinitions, SignaturesSpellTheirNames)
{
    // The parameter is a copy whose address can be taken, and the explicit length is needed
    // because no NUL follows the eight bytes. The lowest byte comes first on a little-endian host,
    // so "BOOTSERV" needs 'B' (0x42) in the low byte and 'V' (0x56) in the top one.
    auto bytes = [](UINT64 signature) { return std::string(reinterpret_cast<char*>(&signature), 8); };
    EXPECT_EQ(bytes(EFI_SYSTEM_TABLE_SIGNATURE), "IBI SYST");
    EXPECT_EQ(bytes(EFI_BOOT_SERVICES_SIGNATURE), "BOOTSERV");
    EXPECT_EQ(bytes(EFI_RUNTIME_SERVICES_SIGNATURE), "RUNTSERV");
}

} // namespace
