// The fake firmware's boot volume, device-path lookup and load-file protocol: the stub's
// file and initrd tests rely on them behaving like firmware.

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "fake_firmware/fake_firmware.h"

using namespace fake_uefi;

namespace {

class FakeFilesTest : public ::testing::Test {
protected:
    FakeFirmware fw;
    EFI_BOOT_SERVICES* bs = fw.boot_services();

    EFI_FILE_PROTOCOL* open_root()
    {
        EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fs = nullptr;
        EXPECT_EQ(bs->HandleProtocol(fw.loaded_image()->DeviceHandle,
                                     &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                     reinterpret_cast<void**>(&fs)),
                  EFI_SUCCESS);
        EFI_FILE_PROTOCOL* root = nullptr;
        EXPECT_EQ(fs->OpenVolume(fs, &root), EFI_SUCCESS);
        return root;
    }
};

TEST_F(FakeFilesTest, FilesAreOpenedReadAndClosed)
{
    fw.add_boot_volume();
    fw.add_file(u"\\dir\\a.bin", {1, 2, 3, 4, 5}).read_cap = 2;
    EFI_FILE_PROTOCOL* root = open_root();
    EFI_FILE_PROTOCOL* file = nullptr;
    EXPECT_EQ(root->Open(root, &file, u"dir\\b.bin", EFI_FILE_MODE_READ, 0), EFI_NOT_FOUND);
    EXPECT_EQ(root->Open(root, &file, u"dir\\a.bin", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0),
              EFI_WRITE_PROTECTED);
    ASSERT_EQ(root->Open(root, &file, u"\\dir\\a.bin", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
    EXPECT_EQ(fw.open_file_count(), 2u);

    uint8_t buffer[8] = {};
    UINTN size = sizeof buffer;
    ASSERT_EQ(file->Read(file, &size, buffer), EFI_SUCCESS);
    EXPECT_EQ(size, 2u);
    size = sizeof buffer;
    ASSERT_EQ(file->Read(file, &size, buffer + 2), EFI_SUCCESS);
    size = sizeof buffer;
    ASSERT_EQ(file->Read(file, &size, buffer + 4), EFI_SUCCESS);
    EXPECT_EQ(size, 1u);
    size = sizeof buffer;
    ASSERT_EQ(file->Read(file, &size, buffer + 5), EFI_SUCCESS);
    EXPECT_EQ(size, 0u) << "at the end of the file";
    EXPECT_EQ(memcmp(buffer, "\1\2\3\4\5", 5), 0);

    // GetInfo: the fixed part and the last component of the name.
    UINTN info_size = 0;
    EXPECT_EQ(file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, nullptr), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(info_size, 80u + 12u);
    alignas(8) uint8_t info[96];
    ASSERT_EQ(file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, info), EFI_SUCCESS);
    EXPECT_EQ(reinterpret_cast<EFI_FILE_INFO*>(info)->FileSize, 5u);
    EXPECT_EQ(std::u16string(reinterpret_cast<EFI_FILE_INFO*>(info)->FileName), u"a.bin");

    // Handles are freed when closed (AddressSanitizer catches later use): keep the entry.
    EFI_FILE_CLOSE close = root->Close;
    EXPECT_EQ(file->Close(file), EFI_SUCCESS);
    EXPECT_EQ(close(root), EFI_SUCCESS);
    EXPECT_EQ(fw.open_file_count(), 0u);
    EXPECT_TRUE(fw.violations().empty());
    EXPECT_EQ(fw.opened_names(),
              (std::vector<std::u16string>{u"dir\\b.bin", u"dir\\a.bin", u"\\dir\\a.bin"}));

    // A handle closed twice is firmware misuse.
    EXPECT_EQ(close(root), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.violations().size(), 1u);
}

TEST_F(FakeFilesTest, ReadsOnlyIntoAllocatedPages)
{
    fw.add_boot_volume();
    fw.add_file(u"a", std::vector<uint8_t>(100, 7));
    EFI_FILE_PROTOCOL* root = open_root();
    EFI_FILE_PROTOCOL* file = nullptr;
    ASSERT_EQ(root->Open(root, &file, u"a", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
    EFI_PHYSICAL_ADDRESS page = 0;
    ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &page), EFI_SUCCESS);
    // The last 50 bytes of the page are fine; 100 bytes asked from there reach past it.
    UINTN size = 100;
    void* near_end = reinterpret_cast<void*>(static_cast<uintptr_t>(page + EFI_PAGE_SIZE - 50));
    EXPECT_EQ(file->Read(file, &size, near_end), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.violations().size(), 1u);
    size = 50;
    EXPECT_EQ(file->Read(file, &size, near_end), EFI_SUCCESS);
    file->Close(file);
    root->Close(root);
}

TEST_F(FakeFilesTest, LocateDevicePathTakesTheLongestWholeNodePrefix)
{
    auto vendor = FakeFirmware::vendor_media_path(DORVA_EFI_INITRD_MEDIA_GUID);
    std::vector<uint8_t> vendor_only(vendor.begin(), vendor.end() - 4);
    std::vector<uint8_t> end = {0x7f, 0xff, 0x04, 0x00};
    std::vector<uint8_t> file_node = {0x04, 0x04, 0x08, 0x00, 'a', 0, 0, 0};
    std::vector<uint8_t> longer = vendor_only;
    longer.insert(longer.end(), file_node.begin(), file_node.end());
    longer.insert(longer.end(), end.begin(), end.end());

    auto& short_match = fw.add_load_file(end, {});
    auto& vendor_match = fw.add_load_file(vendor, {});

    // The full path: the vendor handle wins, and the pointer moves to the file node.
    auto* path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(longer.data());
    EFI_HANDLE device = nullptr;
    ASSERT_EQ(bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &device), EFI_SUCCESS);
    EXPECT_EQ(device, vendor_match.handle);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(path), longer.data() + 20);

    // Another GUID: only the end-node handle (an empty path) is a prefix.
    auto other = FakeFirmware::vendor_media_path(DORVA_EFI_BOOT_SEED_GUID);
    path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(other.data());
    ASSERT_EQ(bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &device), EFI_SUCCESS);
    EXPECT_EQ(device, short_match.handle);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(path), other.data());

    // A protocol no handle with a path carries.
    path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(longer.data());
    EXPECT_EQ(bs->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &path, &device),
              EFI_NOT_FOUND);

    // A node shorter than its header.
    std::vector<uint8_t> broken = {0x04, 0x03, 0x02, 0x00, 0x7f, 0xff, 0x04, 0x00};
    path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(broken.data());
    EXPECT_EQ(bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &device),
              EFI_INVALID_PARAMETER);
}

TEST_F(FakeFilesTest, PrefixMustEndOnANodeBoundary)
{
    // The handle's path is one vendor node; the path asked for has a longer first node
    // that begins with the same bytes.
    auto vendor = FakeFirmware::vendor_media_path(DORVA_EFI_INITRD_MEDIA_GUID);
    fw.add_load_file(vendor, {});
    std::vector<uint8_t> wider(vendor.begin(), vendor.end() - 4);
    wider[2] = 24;
    wider.insert(wider.end(), {1, 2, 3, 4, 0x7f, 0xff, 0x04, 0x00});
    auto* path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(wider.data());
    EFI_HANDLE device = nullptr;
    EXPECT_EQ(bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &device), EFI_NOT_FOUND);
}

TEST_F(FakeFilesTest, LoadFileAnswersSizeThenData)
{
    auto& load = fw.add_initrd({9, 8, 7});
    std::vector<uint8_t> end = {0x7f, 0xff, 0x04, 0x00};
    auto* path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(end.data());
    UINTN size = 0;
    EXPECT_EQ(load.protocol.LoadFile(&load.protocol, path, FALSE, &size, nullptr),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(load.protocol.LoadFile(&load.protocol, path, TRUE, &size, nullptr), EFI_UNSUPPORTED);
    // Into free memory of the arena: refused.
    void* free_memory = reinterpret_cast<void*>(static_cast<uintptr_t>(fw.arena_base() + 0x100000));
    EXPECT_EQ(load.protocol.LoadFile(&load.protocol, path, FALSE, &size, free_memory),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.violations().size(), 1u);
    uint8_t buffer[3];
    ASSERT_EQ(load.protocol.LoadFile(&load.protocol, path, FALSE, &size, buffer), EFI_SUCCESS);
    EXPECT_EQ(buffer[0], 9);
    ASSERT_EQ(load.calls.size(), 4u);
    EXPECT_EQ(load.calls[3].file_path, end);
}

} // namespace
