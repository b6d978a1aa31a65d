// The random seed table: fresh bytes, the merge of an earlier table, and the wipe of every
// block of seed bytes before it is released.

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "fake_firmware/fake_devices.h"
#include "periphery.h"
#include "stub_test.h"
#include "uefi/dorva_guids.h"

using fake_uefi::FakeRng;
using fake_uefi::Service;

namespace {

using Bytes = std::vector<uint8_t>;

// Every block the stub releases, as it was at FreePool.
EFI_FREE_POOL original_free_pool;
// Kept in order of release. It outlives the fixture, so each run that counts blocks must clear it
// first.
std::vector<Bytes> released_blocks;

// Copies the block before passing it on, because its bytes may not be looked at once it is
// released. A pointer that the fake does not know as a pool block is forwarded without a copy.
EFI_STATUS EFIAPI recording_free_pool(VOID* buffer)
{
    if (auto block = fake_uefi::FakeFirmware::current().pool_block(buffer)) {
        auto* p = static_cast<const uint8_t*>(buffer);
        released_blocks.emplace_back(p, p + block->size);
    }
    return original_free_pool(buffer);
}

const char* const allocation_warning = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
const char* const generator_warning = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\r\n";
// This text has no line end, unlike the two above, and the tests compare the whole console output.
const char* const retaining_warning = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

class SeedTest : public StubTest {
protected:
    SeedTest()
    {
        rng.install();
        released_blocks.clear();
        // Saved before the hook goes in, or the hook would call itself. Tests that restart the
        // firmware set only the hook again and go on using this pointer.
        original_free_pool = fw->boot_services()->FreePool;
        fw->boot_services()->FreePool = recording_free_pool;
    }

    // An earlier boot stage's table of count seed bytes 0xc0, 0xc1, ...
    uint8_t* earlier_table(uint32_t count)
    {
        void* block;
        // The layout is a 32-bit count followed by that many bytes, hence 4 + count.
        EXPECT_EQ(fw->allocate_pool(EfiACPIReclaimMemory, 4 + count, &block), EFI_SUCCESS);
        auto* bytes = static_cast<uint8_t*>(block);
        memcpy(bytes, &count, 4);
        // The cast wraps the pattern: byte 63 is 0xff and byte 64 is 0x00, so long tables repeat
        // it every 256 bytes.
        for (uint32_t i = 0; i < count; i++)
            bytes[4 + i] = uint8_t(0xc0 + i);
        EXPECT_EQ(fw->install_configuration_table(&DORVA_EFI_BOOT_SEED_GUID, block), EFI_SUCCESS);
        return bytes;
    }

    const uint8_t* table() const
    {
        return static_cast<const uint8_t*>(fw->config_table(DORVA_EFI_BOOT_SEED_GUID));
    }

    // Copies the count out, so the byte pointer is never read as a wider type.
    uint32_t count_of(const uint8_t* t) const
    {
        uint32_t count;
        memcpy(&count, t, 4);
        return count;
    }

    // An empty block also passes, so the callers check the size or the number of blocks as well.
    static bool all_zero(const Bytes& b)
    {
        for (uint8_t byte : b)
            if (byte)
                return false;
        return true;
    }

    // Installed on one firmware at a time: after a restart the new firmware has no generator until
    // install() is called again.
    FakeRng rng;
};

TEST_F(SeedTest, ThirtyTwoFreshBytes)
{
    EXPECT_EQ(refresh_seed_table(), EFI_SUCCESS);
    const uint8_t* t = table();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(count_of(t), 32u);
    // The fake generator's first call yields 0x10, 0x11 and so on, which makes the fresh bytes
    // recognizable.
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(t[4 + i], 0x10 + i);
    auto block = fw->pool_block(t);
    ASSERT_TRUE(block);
    // 4 bytes of count and 32 of seed.
    EXPECT_EQ(block->size, 36u);
    EXPECT_EQ(block->type, static_cast<uint32_t>(EfiACPIReclaimMemory));
    ASSERT_EQ(rng.calls().size(), 1u);
    EXPECT_TRUE(rng.calls()[0].raw);
    EXPECT_EQ(rng.calls()[0].length, 32u);
    // The random bytes go straight into the table's block, so no temporary copy has to be wiped
    // and released.
    EXPECT_TRUE(released_blocks.empty());
    EXPECT_EQ(console(), "");
}

TEST_F(SeedTest, EarlierTablesOfUpTo512BytesAreTakenOver)
{
    // An ordinary size and the largest that is still merged; the next test takes one byte more.
    for (uint32_t count : {16u, 512u}) {
        SCOPED_TRACE(count);
        restart_firmware(fake_uefi::Config());
        rng.install();
        released_blocks.clear();
        // The restart brought a new service table, so the hook has to be set again.
        fw->boot_services()->FreePool = recording_free_pool;
        earlier_table(count);
        EXPECT_EQ(refresh_seed_table(), EFI_SUCCESS);
        const uint8_t* t = table();
        ASSERT_NE(t, nullptr);
        // The fresh bytes come first and the earlier ones follow from offset 4 + 32 = 36. With 16
        // earlier bytes the count is 48 and the block has 52 bytes.
        EXPECT_EQ(count_of(t), 32 + count);
        EXPECT_EQ(fw->pool_block(t)->size, 36 + count);
        for (uint32_t i = 0; i < count; i++)
            ASSERT_EQ(t[36 + i], uint8_t(0xc0 + i)) << i;
        // The old table was wiped (its count word left) and released.
        ASSERT_EQ(released_blocks.size(), 1u);
        const Bytes& old = released_blocks[0];
        ASSERT_EQ(old.size(), 4 + count);
        uint32_t old_count;
        memcpy(&old_count, old.data(), 4);
        EXPECT_EQ(old_count, count);
        EXPECT_TRUE(all_zero(Bytes(old.begin() + 4, old.end())));
        // Only the new table is left; the earlier one was released after the new one took its
        // place.
        EXPECT_EQ(fw->live_pool_count(), 1u);
    }
}

// Past the limit of 512 bytes the new table simply replaces the earlier one in the configuration
// table. Nothing is merged, and the old block is neither wiped nor released.
TEST_F(SeedTest, AnEarlierTableOf513BytesIsLeftAlone)
{
    uint8_t* old = earlier_table(513);
    EXPECT_EQ(refresh_seed_table(), EFI_SUCCESS);
    EXPECT_EQ(count_of(table()), 32u);
    EXPECT_NE(table(), old);
    EXPECT_TRUE(fw->pool_block(old)) << "still allocated";
    for (uint32_t i = 0; i < 513; i++)
        ASSERT_EQ(old[4 + i], uint8_t(0xc0 + i)) << i;
    EXPECT_TRUE(released_blocks.empty());
}

TEST_F(SeedTest, UnsupportedRawAlgorithmFallsBackToTheDefault)
{
    rng.raw_status = EFI_UNSUPPORTED;
    EXPECT_EQ(refresh_seed_table(), EFI_SUCCESS);
    // Only EFI_UNSUPPORTED leads to a second call. Any other error of the raw algorithm ends the
    // attempt after one, as the next test's first case shows.
    ASSERT_EQ(rng.calls().size(), 2u);
    EXPECT_TRUE(rng.calls()[1].default_algorithm);
    EXPECT_EQ(count_of(table()), 32u);
    EXPECT_EQ(table()[4], 0x30) << "the bytes of the second call";
}

// Every failure once a block exists: the block is zeroed before it is released, the
// earlier table stays installed and intact.
TEST_F(SeedTest, FailuresWipeTheNewBlock)
{
    struct Case {
        const char* what;
        // What the generator answers to the raw algorithm and to the default one.
        EFI_STATUS raw, fallback;
        bool install_fails;
        size_t rng_calls;
        EFI_STATUS status;
    } cases[] = {
        {"raw algorithm fails", EFI_DEVICE_ERROR, EFI_SUCCESS, false, 1, EFI_DEVICE_ERROR},
        {"raw unsupported, default fails", EFI_UNSUPPORTED, EFI_NOT_READY, false, 2,
         EFI_NOT_READY},
        {"installation fails", EFI_SUCCESS, EFI_SUCCESS, true, 1, EFI_OUT_OF_RESOURCES},
    };
    for (bool with_earlier : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (with_earlier ? ", earlier table" : ""));
            restart_firmware(fake_uefi::Config());
            // Each case has a generator of its own, so its calls are counted from zero.
            FakeRng generator;
            generator.install();
            generator.raw_status = c.raw;
            generator.default_status = c.fallback;
            released_blocks.clear();
            fw->boot_services()->FreePool = recording_free_pool;
            // Must come before the fault is set up, because it installs a table itself. The fault
            // then hits the next installation, the one made by refresh_seed_table.
            uint8_t* old = with_earlier ? earlier_table(16) : nullptr;
            if (c.install_fails)
                fw->fail_call(Service::InstallConfigurationTable,
                              fw->call_count(Service::InstallConfigurationTable) + 1,
                              EFI_OUT_OF_RESOURCES);

            EXPECT_EQ(refresh_seed_table(), c.status);
            EXPECT_EQ(generator.calls().size(), c.rng_calls);
            ASSERT_EQ(released_blocks.size(), 1u);
            // The block is sized for the merge from the start: 4 + 32 + 16 = 52 bytes with the
            // earlier table, 36 without.
            EXPECT_EQ(released_blocks[0].size(), with_earlier ? 52u : 36u);
            // Here the count word is wiped too, unlike in an earlier table that was taken over.
            EXPECT_TRUE(all_zero(released_blocks[0]));
            // A failed installation gives the generator's warning as well.
            EXPECT_EQ(console(), std::string(generator_warning) +
                                     (with_earlier ? retaining_warning : ""));
            // Without an earlier table old is null, so no table may be installed.
            EXPECT_EQ(table(), old);
            if (old) {
                for (uint32_t i = 0; i < 16; i++)
                    ASSERT_EQ(old[4 + i], uint8_t(0xc0 + i));
            }
            EXPECT_EQ(fw->live_pool_count(), with_earlier ? 1u : 0u);
        }
    }
}

TEST_F(SeedTest, AllocationFailure)
{
    fw->fail_call(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(refresh_seed_table(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(console(), allocation_warning);
    // The block is allocated before the generator is asked, so this failure uses up no random
    // bytes.
    EXPECT_TRUE(rng.calls().empty());

    // With an earlier table (even one too large to take over) the second warning follows.
    restart_firmware(fake_uefi::Config());
    rng.install();
    uint8_t* old = earlier_table(600);
    // Making the earlier table took an allocation too, so the number is counted on from there.
    fw->fail_call(Service::AllocatePool, fw->call_count(Service::AllocatePool) + 1,
                  EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(refresh_seed_table(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(console(), std::string(allocation_warning) + retaining_warning);
    EXPECT_EQ(table(), old);
}

TEST_F(SeedTest, WithoutAGeneratorNothingHappens)
{
    // The restart drops the generator, and it is deliberately not installed again.
    restart_firmware(fake_uefi::Config());
    uint8_t* old = earlier_table(16);
    EXPECT_EQ(refresh_seed_table(), EFI_NOT_FOUND);
    EXPECT_EQ(table(), old);
    // The one live block is the earlier table: nothing was allocated for a new one.
    EXPECT_EQ(fw->live_pool_count(), 1u);
    EXPECT_EQ(console(), "");
}

// Unlike the seed table, this routine asks for the default algorithm at once. It hands the
// generator's error back unchanged, and gives EFI_NOT_FOUND when there is no generator.
TEST_F(SeedTest, FetchRandomBytesUsesTheDefaultAlgorithm)
{
    uint8_t buffer[4] = {};
    EXPECT_EQ(fetch_random_bytes(4, buffer), EFI_SUCCESS);
    EXPECT_EQ(buffer[0], 0x10);
    EXPECT_EQ(buffer[3], 0x13);
    ASSERT_EQ(rng.calls().size(), 1u);
    EXPECT_TRUE(rng.calls()[0].default_algorithm);
    EXPECT_EQ(rng.calls()[0].length, 4u);

    rng.default_status = EFI_DEVICE_ERROR;
    EXPECT_EQ(fetch_random_bytes(4, buffer), EFI_DEVICE_ERROR);
    restart_firmware(fake_uefi::Config());
    EXPECT_EQ(fetch_random_bytes(4, buffer), EFI_NOT_FOUND);
    EXPECT_EQ(console(), "");
}

} // namespace
