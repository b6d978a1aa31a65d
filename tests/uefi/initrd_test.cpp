// The initial RAM disk through EFI_LOAD_FILE2_PROTOCOL on the initrd media device path.

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "boot_files.h"
#include "memory.h"
#include "stub_test.h"

using fake_uefi::FakeFirmware;
using fake_uefi::FakeLoadFile;
using fake_uefi::Service;

namespace {

constexpr uint32_t untouched = 0x5a5a5a5a;
constexpr uint32_t MiB = 1 << 20;

// The path the stub must hand to LocateDevicePath, byte for byte: a vendor media node with
// 5568e427-68fc-4f3d-ac74-ca555231cc68 and the end node.
const std::vector<uint8_t> initrd_path_bytes = {
    0x04, 0x03, 0x14, 0x00, 0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
    0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00};
const std::vector<uint8_t> end_node = {0x7f, 0xff, 0x04, 0x00};

std::vector<uint8_t> pattern(size_t size)
{
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; i++)
        data[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
    return data;
}

class InitrdTest : public StubTest {
protected:
    void TearDown() override
    {
        EXPECT_EQ(fw->live_pool_count(), 0u);
        for (const auto& v : fw->violations())
            ADD_FAILURE() << "firmware violation: " << v;
    }

    // The path written out here, not the fake's own: the test then also checks the GUID's
    // byte order.
    FakeLoadFile& add_initrd(std::vector<uint8_t> data)
    {
        return fw->add_load_file(initrd_path_bytes, std::move(data));
    }

    uint32_t limit() const { return fw->arena_base() + 64 * MiB; }

    struct Result {
        EFI_STATUS status;
        uint32_t address = untouched;
        uint32_t size = untouched;
    };

    // Loads and checks what is left allocated: the initrd's pages alone on success
    // (nothing when there is none), nothing after a failure, which leaves the outputs
    // unwritten.
    Result load(uint32_t at_most)
    {
        Result r;
        r.status = load_initrd_via_load_file2(&r.address, &r.size, at_most);
        if (r.status != EFI_SUCCESS) {
            EXPECT_EQ(r.address, untouched);
            EXPECT_EQ(r.size, untouched);
            EXPECT_EQ(fw->allocated_pages(), 0u);
        } else if (r.size == 0) {
            EXPECT_EQ(r.address, 0u);
            EXPECT_EQ(fw->allocated_pages(), 0u);
        } else {
            // Whatever is allocated is one run of pages from the address, holding the
            // initrd and ending at or below the limit.
            uint64_t pages = fw->allocated_pages();
            EXPECT_GE(pages * EFI_PAGE_SIZE, r.size);
            EXPECT_TRUE(fw->pages_allocated(r.address, pages, EfiLoaderData));
            EXPECT_LE(r.address + pages * EFI_PAGE_SIZE - 1, at_most);
        }
        return r;
    }
    Result load() { return load(limit()); }
};

TEST_F(InitrdTest, LoadsWhatTheFirmwareOffers)
{
    auto data = pattern(5000);
    FakeLoadFile& initrd = add_initrd(data);
    Result r = load();
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.size, 5000u);
    EXPECT_EQ(fw->allocated_pages(), 2u);
    EXPECT_EQ(memcmp(reinterpret_cast<const void*>(static_cast<uintptr_t>(r.address)), data.data(),
                     data.size()),
              0);
    EXPECT_EQ(console(),
              "EFI stub: Loaded initrd from DORVA_EFI_INITRD_MEDIA_GUID device path\r\n");

    ASSERT_EQ(fw->located_paths().size(), 1u);
    EXPECT_EQ(fw->located_paths()[0], initrd_path_bytes);
    // Both LoadFile calls get what LocateDevicePath left of the path: its end node.
    ASSERT_EQ(initrd.calls.size(), 2u);
    EXPECT_EQ(initrd.calls[0].file_path, end_node);
    EXPECT_EQ(initrd.calls[0].boot_policy, FALSE);
    EXPECT_EQ(initrd.calls[0].size_in, 0u);
    EXPECT_EQ(initrd.calls[0].buffer, nullptr);
    EXPECT_EQ(initrd.calls[1].file_path, end_node);
    EXPECT_EQ(initrd.calls[1].boot_policy, FALSE);
    EXPECT_EQ(initrd.calls[1].size_in, 5000u);
    EXPECT_EQ(initrd.calls[1].buffer, reinterpret_cast<void*>(static_cast<uintptr_t>(r.address)));
    ASSERT_EQ(fw->allocate_pages_log().size(), 1u);
    EXPECT_EQ(fw->allocate_pages_log()[0].allocate_type, AllocateMaxAddress);
}

TEST_F(InitrdTest, PagesLieAtOrBelowTheLimit)
{
    add_initrd(pattern(3 * EFI_PAGE_SIZE));
    // A limit inside a page: the pages end before that page.
    uint32_t at_most = fw->arena_base() + 16 * MiB + 0x7ff;
    Result r = load(at_most);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.address + 3 * EFI_PAGE_SIZE, fw->arena_base() + 16 * MiB);
}

TEST_F(InitrdTest, AbsentOutputs)
{
    add_initrd(pattern(10));
    uint32_t slot = untouched;
    EXPECT_EQ(load_initrd_via_load_file2(nullptr, &slot, limit()), EFI_INVALID_PARAMETER);
    EXPECT_EQ(load_initrd_via_load_file2(&slot, nullptr, limit()), EFI_INVALID_PARAMETER);
    EXPECT_EQ(slot, untouched);
    EXPECT_EQ(fw->call_count(Service::LocateDevicePath), 0u);
}

// Handles that do not offer the initrd: no initrd, silently.
struct AbsentCase {
    const char* label;
    void (*setup)(FakeFirmware& fw);
};

const AbsentCase absent_cases[] = {
    {"no handle at all", [](FakeFirmware&) {}},
    {"another vendor GUID",
     [](FakeFirmware& fw) {
         fw.add_load_file(FakeFirmware::vendor_media_path(DORVA_EFI_SCREEN_DESCRIPTION_GUID),
                          pattern(10));
     }},
    {"the path without the load-file protocol",
     [](FakeFirmware& fw) {
         EFI_HANDLE h = fw.create_handle();
         fw.install_device_path(h, initrd_path_bytes.data(), initrd_path_bytes.size());
     }},
    {"a longer path on the load-file handle",
     [](FakeFirmware& fw) {
         std::vector<uint8_t> longer(initrd_path_bytes.begin(), initrd_path_bytes.end() - 4);
         longer.insert(longer.end(), {0x04, 0x04, 0x06, 0x00, 0x41, 0x00}); // file-path "A"
         longer.insert(longer.end(), end_node.begin(), end_node.end());
         fw.add_load_file(longer, pattern(10));
     }},
};

class AbsentCases : public InitrdTest, public ::testing::WithParamInterface<AbsentCase> {};

TEST_P(AbsentCases, MeanNoInitrd)
{
    const AbsentCase& c = GetParam();
    c.setup(*fw);
    Result r = load();
    EXPECT_EQ(r.status, EFI_SUCCESS) << c.label;
    EXPECT_EQ(r.address, 0u) << c.label;
    EXPECT_EQ(r.size, 0u) << c.label;
    EXPECT_EQ(console(), "") << c.label;
    EXPECT_EQ(fw->call_count(Service::LoadFile), 0u) << c.label;
}

INSTANTIATE_TEST_SUITE_P(Table, AbsentCases, ::testing::ValuesIn(absent_cases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// Failures of the steps before the data arrives: EFI_NOT_FOUND means no initrd, any other
// status is handed back.
struct StepFailure {
    const char* label;
    Service service;
    EFI_STATUS injected;
    EFI_STATUS status;
};

const StepFailure step_failures[] = {
    {"LocateDevicePath, not found", Service::LocateDevicePath, EFI_NOT_FOUND, EFI_SUCCESS},
    {"LocateDevicePath, other", Service::LocateDevicePath, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
    {"HandleProtocol, not found", Service::HandleProtocol, EFI_NOT_FOUND, EFI_SUCCESS},
    {"HandleProtocol, other", Service::HandleProtocol, EFI_UNSUPPORTED, EFI_UNSUPPORTED},
    {"allocation, not found", Service::AllocatePages, EFI_NOT_FOUND, EFI_SUCCESS},
    {"allocation, out of resources", Service::AllocatePages, EFI_OUT_OF_RESOURCES,
     EFI_OUT_OF_RESOURCES},
};

class StepFailures : public InitrdTest, public ::testing::WithParamInterface<StepFailure> {};

TEST_P(StepFailures, AreNoInitrdOrTheirStatus)
{
    const StepFailure& c = GetParam();
    add_initrd(pattern(100));
    fw->fail_call(c.service, 1, c.injected);
    Result r = load();
    EXPECT_EQ(r.status, c.status) << c.label;
    if (r.status == EFI_SUCCESS) {
        EXPECT_EQ(r.address, 0u) << c.label;
        EXPECT_EQ(r.size, 0u) << c.label;
    }
    EXPECT_EQ(console(), "") << c.label;
}

INSTANTIATE_TEST_SUITE_P(Table, StepFailures, ::testing::ValuesIn(step_failures),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(InitrdTest, TooLowALimitIsTheFirmwaresAnswer)
{
    add_initrd(pattern(100));
    // Nothing free below the limit: this firmware answers EFI_OUT_OF_RESOURCES.
    Result r = load(fw->arena_base() + 0xfff);
    EXPECT_EQ(r.status, EFI_OUT_OF_RESOURCES);
}

// The load-file protocol's own answers. Each case scripts the two calls: the size query
// (status, size reported) and the load (status, size reported, bytes written).
struct Answer {
    EFI_STATUS status;
    UINTN size;
    UINTN written = 0;
};

struct AnswerCase {
    const char* label;
    Answer query;
    Answer load;
    EFI_STATUS status;
    uint32_t size;          // of the initrd on success
    uint32_t pages_freed;   // given back by the stub (tail or whole block)
    uint32_t pages_kept = 0; // held by the initrd on success
};

const AnswerCase answer_cases[] = {
    {"size query answered with success", {EFI_SUCCESS, 100}, {}, EFI_LOAD_ERROR, 0, 0},
    {"size query fails", {EFI_DEVICE_ERROR, 100}, {}, EFI_LOAD_ERROR, 0, 0},
    {"size query not found", {EFI_NOT_FOUND, 0}, {}, EFI_LOAD_ERROR, 0, 0},
    {"size query says too small for 0 bytes", {EFI_BUFFER_TOO_SMALL, 0}, {}, EFI_LOAD_ERROR, 0,
     0},
    {"load fails", {EFI_BUFFER_TOO_SMALL, 5000}, {EFI_DEVICE_ERROR, 5000, 100}, EFI_LOAD_ERROR,
     0, 2},
    {"load says too small again", {EFI_BUFFER_TOO_SMALL, 5000}, {EFI_BUFFER_TOO_SMALL, 9000},
     EFI_LOAD_ERROR, 0, 2},
    {"load reports more than announced", {EFI_BUFFER_TOO_SMALL, 5000},
     {EFI_SUCCESS, 9000, 5000}, EFI_LOAD_ERROR, 0, 2},
    {"load reports one byte more", {EFI_BUFFER_TOO_SMALL, 8192}, {EFI_SUCCESS, 8193, 8192},
     EFI_LOAD_ERROR, 0, 2},
    {"load reports nothing", {EFI_BUFFER_TOO_SMALL, 5000}, {EFI_SUCCESS, 0, 0}, EFI_LOAD_ERROR,
     0, 2},
    {"load delivers less, same pages", {EFI_BUFFER_TOO_SMALL, 5000}, {EFI_SUCCESS, 4097, 4097},
     EFI_SUCCESS, 4097, 0, 2},
    {"load delivers less, fewer pages", {EFI_BUFFER_TOO_SMALL, 3 * 4096 + 1},
     {EFI_SUCCESS, 100, 100}, EFI_SUCCESS, 100, 3, 1},
};

class AnswerCases : public InitrdTest, public ::testing::WithParamInterface<AnswerCase> {
protected:
    FakeLoadFile* initrd = nullptr;
    int calls = 0;
};

TEST_P(AnswerCases, NeverDescribeMemoryOutsideTheBlock)
{
    const AnswerCase& c = GetParam();
    initrd = &add_initrd({});
    initrd->answer = [this, &c](UINTN* size, void* buffer) -> EFI_STATUS {
        const Answer& a = calls++ == 0 ? c.query : c.load;
        if (buffer != nullptr) {
            // The fake writes only inside what it was given.
            EXPECT_LE(a.written, *size);
            memset(buffer, 0xd1, a.written);
        }
        *size = a.size;
        return a.status;
    };
    Result r = load();
    EXPECT_EQ(r.status, c.status) << c.label;
    if (r.status == EFI_SUCCESS) {
        EXPECT_EQ(r.size, c.size) << c.label;
    }
    uint32_t freed = 0;
    for (const auto& f : fw->free_pages_log()) {
        EXPECT_EQ(f.status, EFI_SUCCESS) << c.label;
        freed += f.pages;
    }
    EXPECT_EQ(freed, c.pages_freed) << c.label;
    if (r.status == EFI_SUCCESS) {
        EXPECT_EQ(fw->allocated_pages(), c.pages_kept) << c.label;
        // Released by its size, the initrd gives back every page it holds.
        EXPECT_EQ(return_firmware_pages(r.size, r.address), EFI_SUCCESS);
        EXPECT_EQ(fw->allocated_pages(), 0u) << c.label;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, AnswerCases, ::testing::ValuesIn(answer_cases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(InitrdTest, LongestMatchingPathWins)
{
    // A handle whose path is only the end node matches every path, but the initrd's own
    // handle matches more of it.
    fw->add_load_file(end_node, pattern(10));
    add_initrd(pattern(20));
    Result r = load();
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.size, 20u);
}

} // namespace
