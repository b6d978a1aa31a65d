// Reads a built boot image (the file, its ELF and its link map) and checks every fixed
// field of its layout, the values computed from the link, and the order the entry code
// relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "boot/image_layout.h"
#include "decompress.h"
#include "elf_file.h"

namespace {

// Checks the built image byte by byte against what its ELF says. The fixture loads image, kernel,
// ELF and map once for the suite, and the tests compare words read from the image with symbol
// values. This works because the image is linked at address 0, so that a symbol's value is also
// its offset in the file, up to data_file_end; symbols beyond that (bss, stack, heap) have
// addresses but no bytes. The layout tests follow the file from the header to the end, and the
// last ones look at code order, relocations and the link map.
std::vector<uint8_t> read_file(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Lets a variable in the environment replace the path set at build time, so the same test binary
// can check another image.
const char* env(const char* name, const char* fallback)
{
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

// An archive member named "NAME.cpp.obj" is the stub's when uefi/NAME.cpp exists; the
// library's own members may pull each other in.
bool pulled_by_stub(const std::string& by)
{
    if (by.find("libgcc.a(") != std::string::npos)
        return true;
    // For "lib/libuefi.a(entry.cpp.obj)", open is at ".a(" and the name starts 3 characters later,
    // giving "entry" and the source UEFI_SOURCE_DIR/entry.cpp. Without ".a(" the second search
    // starts at npos and finds nothing either, so a plain object file counts as not the stub's.
    size_t open = by.find(".a("), close = by.find(".cpp.obj)", open);
    if (open == std::string::npos || close == std::string::npos)
        return false;
    std::string source = std::string(UEFI_SOURCE_DIR) + "/" + by.substr(open + 3, close - open - 3) + ".cpp";
    return std::ifstream(source).good();
}

// The inputs are static, so they are read once and shared; tests must not change them.
struct ImageLayout : ::testing::Test {
    static inline std::vector<uint8_t> image, kernel;
    // A pointer, because elf_file has no default constructor and the path is known only when the
    // suite starts.
    static inline elf_file* elf = nullptr;
    static inline std::string map;

    static void SetUpTestSuite()
    {
        image = read_file(env("DORVA_TEST_IMAGE", DEFAULT_TEST_IMAGE));
        kernel = read_file(env("DORVA_TEST_KERNEL", DEFAULT_TEST_KERNEL));
        elf = new elf_file(env("DORVA_TEST_ELF", DEFAULT_TEST_ELF));
        // An unreadable map leaves the string empty. SetUp does not ask for it; the one test that
        // needs the map does.
        std::ifstream m(env("DORVA_TEST_MAP", DEFAULT_TEST_MAP));
        map.assign(std::istreambuf_iterator<char>(m), {});
    }

    // A fatal failure here keeps the test body from running, so the bodies may index the image and
    // use elf without asking again.
    void SetUp() override
    {
        ASSERT_FALSE(image.empty()) << "set DORVA_TEST_IMAGE to a built image";
        ASSERT_FALSE(kernel.empty()) << "set DORVA_TEST_KERNEL to the kernel it carries";
        ASSERT_TRUE(elf->valid()) << "set DORVA_TEST_ELF to the image's ELF";
    }

    static uint32_t u32(uint32_t o)
    {
        // at() throws on an offset past the file's end, which shows up as a failed test instead of
        // a stray read.
        return uint32_t{image.at(o)} | uint32_t{image.at(o + 1)} << 8 | uint32_t{image.at(o + 2)} << 16 |
               uint32_t{image.at(o + 3)} << 24;
    }
    static uint32_t u16(uint32_t o) { return uint32_t{image.at(o)} | uint32_t{image.at(o + 1)} << 8; }
    static uint32_t sym(const char* name)
    {
        auto v = elf->symbol(name);
        // ASSERT_* can't be used in a function that returns a value, so a missing symbol is
        // recorded as a failure and the test goes on with 0.
        EXPECT_TRUE(v.has_value()) << "no symbol " << name;
        return v.value_or(0);
    }
    // The alignment must be a power of two: align_up(0x1234, 0x200) is 0x1433 with the low nine
    // bits cleared, 0x1400.
    static uint32_t align_up(uint32_t v, uint32_t a) { return (v + a - 1) & ~(a - 1); }
};

TEST_F(ImageLayout, BootHeader)
{
    EXPECT_EQ(image[0], 'M');
    EXPECT_EQ(image[1], 'Z');
    // The branch at 0x20 is an ARM B: condition and opcode 0xEA, then a distance in words counted
    // from the instruction's address plus 8, hence the 0x28. With a text start of 0x1000 the
    // distance is 0xFD8 / 4 = 0x3F6 and the word 0xEA0003F6.
    struct { uint32_t offset, value; const char* what; } words[] = {
        {0x00, ENTRY_WORD_MZ, "entry word 0"},
        {0x04, ENTRY_WORD_MZ, "entry word 1"},
        {0x08, ENTRY_WORD_NOP, "entry word 2"}, {0x0C, ENTRY_WORD_NOP, "entry word 3"},
        {0x10, ENTRY_WORD_NOP, "entry word 4"}, {0x14, ENTRY_WORD_NOP, "entry word 5"},
        {0x18, ENTRY_WORD_NOP, "entry word 6"}, {0x1C, ENTRY_WORD_NOP, "entry word 7"},
        {0x20, 0xEA000000u | ((IMAGE_TEXT_START - 0x28) / 4), "branch to image_entry"},
        {0x24, IMAGE_MAGIC, "image_magic"},
        {0x28, 0, "image_start"},
        {0x2C, static_cast<uint32_t>(image.size()), "image_end: the file's size"},
        {0x30, IMAGE_BYTE_ORDER_MARK, "byte_order_mark"},
        {0x34, IMAGE_EXTENSION_MAGIC, "extension_magic"},
        {0x38, sym("image_extension_table"), "extension_offset"},
        {0x3C, IMAGE_PE_HEADER_OFFSET, "pe_header_offset"},
    };
    for (const auto& w : words)
        EXPECT_EQ(u32(w.offset), w.value) << w.what;
    // Ties the branch to the code: the word above aims at IMAGE_TEXT_START, and the entry symbol
    // has to be there.
    EXPECT_EQ(sym("image_entry"), uint32_t{IMAGE_TEXT_START});
    EXPECT_EQ(image.size(), sym("data_file_end"));
}

TEST_F(ImageLayout, PeHeaders)
{
    const elf_section* text = elf->section(".text");
    ASSERT_NE(text, nullptr);
    uint32_t data_start = sym("data_start");
    // The data section's size in memory runs on through bss, stack and heap to footprint_end, so
    // it is far larger than its bytes in the file.
    uint32_t data_virtual = align_up(sym("footprint_end") - data_start, PE_FILE_ALIGNMENT);
    uint32_t entry = sym("uefi_image_entry");

    EXPECT_EQ(0, std::memcmp(&image[0x40], "PE\0\0", 4));
    // The optional header starts at 0x58. Its size 0x90 is 0x60 bytes of fixed fields plus six
    // data directories of 8 bytes, so it ends at 0xE8, where the section table begins. Changing
    // the number of directories moves all that follows.
    struct { uint32_t offset, size, value; const char* what; } fields[] = {
        {0x44, 2, PE_MACHINE_ARM, "Machine"},
        {0x46, 2, 2, "NumberOfSections"},
        {0x48, 4, 0, "TimeDateStamp"}, {0x4C, 4, 0, "PointerToSymbolTable"}, {0x50, 4, 0, "NumberOfSymbols"},
        {0x54, 2, 0x90, "SizeOfOptionalHeader"},
        {0x56, 2, 0x0306, "Characteristics (relocations-stripped clear)"},
        {0x58, 2, 0x010B, "Magic"},
        {0x5A, 1, 2, "MajorLinkerVersion"}, {0x5B, 1, 0x14, "MinorLinkerVersion"},
        {0x5C, 4, text->size, "SizeOfCode"},
        {0x60, 4, data_virtual, "SizeOfInitializedData"},
        {0x64, 4, 0, "SizeOfUninitializedData"},
        {0x68, 4, entry, "AddressOfEntryPoint"},
        {0x6C, 4, IMAGE_TEXT_START, "BaseOfCode"},
        {0x70, 4, data_start, "BaseOfData"},
        {0x74, 4, 0, "ImageBase"},
        {0x78, 4, PE_SECTION_ALIGNMENT, "SectionAlignment"},
        {0x7C, 4, PE_FILE_ALIGNMENT, "FileAlignment"},
        {0x80, 2, 0, "MajorOperatingSystemVersion"}, {0x82, 2, 0, "MinorOperatingSystemVersion"},
        {0x84, 2, 1, "MajorImageVersion"}, {0x86, 2, 0, "MinorImageVersion"},
        {0x88, 2, 0, "MajorSubsystemVersion"}, {0x8A, 2, 0, "MinorSubsystemVersion"},
        {0x8C, 4, 0, "Win32VersionValue"},
        {0x90, 4, data_start + data_virtual, "SizeOfImage"},
        {0x94, 4, IMAGE_TEXT_START, "SizeOfHeaders"},
        {0x98, 4, 0, "CheckSum"},
        {0x9C, 2, PE_SUBSYSTEM_EFI_APP, "Subsystem"},
        {0x9E, 2, 0, "DllCharacteristics"},
        {0xA0, 4, 0, "SizeOfStackReserve"}, {0xA4, 4, 0, "SizeOfStackCommit"},
        {0xA8, 4, 0, "SizeOfHeapReserve"}, {0xAC, 4, 0, "SizeOfHeapCommit"},
        {0xB0, 4, 0, "LoaderFlags"},
        {0xB4, 4, 6, "NumberOfRvaAndSizes"},
    };
    for (const auto& f : fields) {
        uint32_t v = f.size == 4 ? u32(f.offset) : f.size == 2 ? u16(f.offset) : image[f.offset];
        EXPECT_EQ(v, f.value) << f.what;
    }
    // The six directories, all empty: 0x58 + 0x60 = 0xB8 up to 0xE8.
    for (uint32_t o = 0xB8; o < 0xE8; o += 4)
        EXPECT_EQ(u32(o), 0u) << "data directory word at " << std::hex << o;
    // An address with bit 0 set would make an interworking call switch to Thumb state.
    EXPECT_EQ(entry % 2, 0u) << "the firmware calls the entry point in ARM state";
    EXPECT_GE(u32(0x90), sym("footprint_end")) << "the declared image covers the whole heap";
}

TEST_F(ImageLayout, SectionTableAndFill)
{
    const elf_section* text = elf->section(".text");
    uint32_t data_start = sym("data_start");
    // Two section headers of 40 bytes, at 0xE8 and 0x110. File offset and virtual address are
    // equal in both. For .data the raw size covers just the bytes in the file, and the loader
    // supplies the rest of the virtual size as zeros. The flags say code, readable and executable
    // for .text, and initialised data, readable and writable for .data.
    struct { uint32_t base; const char* name; uint32_t vsize, va, raw, ptr, flags; } rows[] = {
        {0xE8, ".text", text->size, IMAGE_TEXT_START, text->size, IMAGE_TEXT_START, 0x60000020},
        {0x110, ".data", align_up(sym("footprint_end") - data_start, PE_FILE_ALIGNMENT), data_start,
         sym("data_file_end") - data_start, data_start, 0xC0000040},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The name field is 8 bytes padded with zeros; both names are shorter, so the string ends
        // inside the field.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[r.base])), r.name);
        EXPECT_EQ(u32(r.base + 8), r.vsize);
        EXPECT_EQ(u32(r.base + 12), r.va);
        EXPECT_EQ(u32(r.base + 16), r.raw);
        EXPECT_EQ(u32(r.base + 20), r.ptr);
        // Pointers to relocations and line numbers, and their counts.
        for (uint32_t o = 24; o < 36; o += 4)
            EXPECT_EQ(u32(r.base + o), 0u);
        EXPECT_EQ(u32(r.base + 36), r.flags);
    }
    // The table ends at 0x110 + 40 = 0x138, and these two words stand right behind it.
    EXPECT_EQ(u32(0x138), uint32_t{ENTRY_FILL_NOP});
    EXPECT_EQ(u32(0x13C), uint32_t{ENTRY_FILL_NOP});
    EXPECT_TRUE(std::all_of(&image[0x140], &image[0x1000], [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(text->size % 0x1000, 0u);
    EXPECT_EQ(data_start, IMAGE_TEXT_START + text->size);
    EXPECT_EQ(sym("data_file_end") - data_start, 0x200u) << ".data's file contents";
}

TEST_F(ImageLayout, ExtensionTableHoldsOneKdszRecord)
{
    uint32_t t = sym("image_extension_table");
    EXPECT_EQ(t % 4, 0u);
    EXPECT_EQ(u32(t), uint32_t{KDSZ_RECORD_WORDS});
    EXPECT_EQ(0, std::memcmp(&image[t + 4], "KDSZ", 4));
    // The record holds the offset of the size word, not the size, so a reader has to follow it
    // into the payload's tail.
    EXPECT_EQ(u32(t + 8), sym("decompressed_size_word"));
    EXPECT_EQ(u32(t + 12), uint32_t{KDSZ_FURTHER_SIZE});
    EXPECT_EQ(u32(t + 16), uint32_t{KERNEL_ENTRY_OFFSET});
    EXPECT_EQ(u32(t + 20), uint32_t{DECOMPRESSOR_HEAP_SIZE});
    // Zero where a second record's word count would stand.
    EXPECT_EQ(u32(t + 24), 0u);
}

TEST_F(ImageLayout, PayloadIsOneXzStreamFollowedByTheSizeWord)
{
    uint32_t p = sym("payload"), size_word = sym("decompressed_size_word");
    static const uint8_t magic[] = {0xFD, '7', 'z', 'X', 'Z', 0};
    EXPECT_EQ(0, std::memcmp(&image[p], magic, 6));
    EXPECT_EQ(image[p + 6], 0x00);
    EXPECT_EQ(image[p + 7], 0x01) << "check type CRC32";
    // First block header: two filters, ARM branch converter (no properties), then LZMA2
    // with a 32 MiB dictionary.
    uint32_t b = p + 12;
    // The 12-byte stream header is 6 bytes of magic, 2 of flags and a CRC32. In the block header
    // byte 0 is its size, and the low two bits of byte 1 hold the number of filters less one.
    EXPECT_EQ(image[b + 1] & 0x03, 1) << "two filters";
    // The filters start at byte 2 just when the block header carries no optional sizes, which
    // would come first. Each filter is an ID, a property length and the properties: 07 00 is ARM
    // without any, 21 01 1A is LZMA2 with one. For an even value v the dictionary is 2 << (v / 2 +
    // 11), so 0x1A = 26 gives 2 << 24, or 32 MiB.
    const uint8_t* flags = &image[b + 2];
    EXPECT_EQ(flags[0], 0x07);
    EXPECT_EQ(flags[1], 0x00);
    EXPECT_EQ(flags[2], 0x21);
    EXPECT_EQ(flags[3], 0x01);
    EXPECT_EQ(flags[4], 0x1A);
    EXPECT_EQ(0, std::memcmp(&image[size_word - 2], "YZ", 2)) << "the stream ends right before the word";

    // The word is read byte by byte: it need not be aligned.
    uint32_t size = image[size_word] | image[size_word + 1] << 8 | image[size_word + 2] << 16 |
                    uint32_t{image[size_word + 3]} << 24;
    EXPECT_EQ(size, kernel.size());
    EXPECT_EQ(sym("payload_input_end"), size_word + 4);
    uint32_t text_end = IMAGE_TEXT_START + elf->section(".text")->size;
    // What lies between the size word and the end of .text is padding.
    EXPECT_TRUE(std::all_of(&image[size_word + 4], &image[text_end], [](uint8_t v) { return v == 0; }));

    // The payload with its word behind decodes to the kernel.
    std::vector<uint8_t> out(kernel.size() + (1u << 20));
    static uint8_t heap[0x10000];
    // The decoder allocates from these globals, so they need a fresh range, cursor and count
    // before the run.
    heap_start = reinterpret_cast<uintptr_t>(heap);
    heap_end = heap_start + sizeof heap;
    heap_cursor = 0;
    heap_live_count = 0;
    // The input length takes in the four bytes of the size word, and the output size is the one
    // read from the image, not that of the larger buffer.
    ASSERT_EQ(run_xz_decoder(&image[p], static_cast<int32_t>(size_word + 4 - p), out.data(),
                             size, [](const char* m) { ADD_FAILURE() << m; }),
              0);
    EXPECT_EQ(0, std::memcmp(out.data(), kernel.data(), kernel.size()));
}

TEST_F(ImageLayout, LinkAddressTable)
{
    uint32_t t = sym("link_address_table");
    // Words 0 to 4 are absolute link addresses. The later ones are distances, which stay right
    // wherever the image is loaded; they count from different places, so each check below adds its
    // own base.
    uint32_t w5 = t + 20, w8 = t + 32;
    // Subtracted from the address where the table is found at run time, this gives the distance
    // the image has moved, which the other absolute words need.
    EXPECT_EQ(u32(t), t) << "its own link address";
    EXPECT_EQ(u32(t + 4), sym("bss_start"));
    EXPECT_EQ(u32(t + 8), sym("bss_end"));
    EXPECT_EQ(u32(t + 12), sym("address_fixup_table"));
    EXPECT_EQ(u32(t + 16), sym("address_fixup_table_end"));
    EXPECT_EQ(w5 + u32(w5), sym("stack_end"));
    // Word 6 counts from word 5 as well, not from its own address.
    EXPECT_EQ(w5 + u32(w5 + 4), sym("data_file_end")) << "end of initialised data";
    // This distance counts from the pc as an ARM instruction at page_table_test reads it, which is
    // the instruction's address plus 8.
    EXPECT_EQ(sym("page_table_test") + 8 + u32(t + 28), sym("bss_end") + 0x103FF8u);
    EXPECT_EQ(w8 + u32(w8), sym("decompressed_size_word"));
    EXPECT_GT(t, sym("prepare_and_decompress"));

    uint32_t h = sym("handover_stack_end");
    EXPECT_EQ(h + u32(h), sym("stack_end")) << "firmware_handover_entry's stack word";
}

TEST_F(ImageLayout, AddressFixupTableHoldsTheDecompressorsTenAddresses)
{
    uint32_t start = sym("address_fixup_table"), end = sym("address_fixup_table_end");
    EXPECT_EQ(start, sym("data_start"));
    // The order of the entries is free, but a multiset still notices an address listed twice,
    // which a set would hide.
    std::multiset<uint32_t> got;
    for (uint32_t o = start; o < end; o += 4)
        got.insert(u32(o));
    // Code that starts to use another absolute address needs an entry here and in the table.
    // _Z10fatal_haltPKc is the mangled name of fatal_halt(const char*).
    std::multiset<uint32_t> expected = {
        sym("payload_input_end"), sym("heap_cursor"), sym("payload"), sym("heap_live_count"),
        sym("crc32_byte_table"), sym("heap_end"), sym("_Z10fatal_haltPKc"), sym("output_address"),
        sym("machine_number"), sym("heap_start")};
    EXPECT_EQ(got, expected);
}

TEST_F(ImageLayout, BssStackAndHeap)
{
    uint32_t bss = sym("bss_start");
    EXPECT_EQ(bss, sym("data_file_end"));
    // The offsets add up without gaps: four words, then the CRC table of 256 words (1024 bytes),
    // then two words. heap_cursor is at 20 + 1024 = 0x414, so bss ends at 0x418.
    struct { const char* name; uint32_t offset; } vars[] = {
        {"heap_end", 0}, {"heap_start", 4}, {"output_address", 8}, {"machine_number", 12},
        {"crc32_byte_table", 16}, {"heap_live_count", 16 + 1024}, {"heap_cursor", 20 + 1024},
    };
    for (const auto& v : vars)
        EXPECT_EQ(sym(v.name), bss + v.offset) << v.name;
    EXPECT_EQ(sym("bss_end") - bss, 0x418u);
    // The stack lies directly above bss and the heap above the stack, so stack_end is also where
    // the heap starts.
    EXPECT_EQ(sym("stack_end"), sym("bss_end") + IMAGE_STACK_SIZE);
    EXPECT_EQ(sym("footprint_end"), sym("stack_end") + DECOMPRESSOR_HEAP_SIZE);
}

TEST_F(ImageLayout, CodeOrderTheEntryCodeReliesOn)
{
    uint32_t reentry = sym("relocation_reentry"), pad = sym("prepare_and_decompress");
    EXPECT_LT(sym("image_entry"), reentry);
    EXPECT_LT(reentry, pad);

    // Everything but the first part of the entry code lies at or after
    // prepare_and_decompress, since only that may be overwritten once the copy is done.
    const elf_section* text = elf->section(".text");
    for (const auto& s : elf->symbols()) {
        // The low four bits of info are the symbol's type. Functions outside .text are left out.
        if ((s.info & 0xF) != 2 /* STT_FUNC */ || s.value < text->addr ||
            s.value >= text->addr + text->size)
            continue;
        if (s.name == "image_entry")
            continue;
        // Bit 0 of a function's value marks Thumb code and is no part of its address.
        EXPECT_GE(s.value & ~1u, pad) << s.name << " lies before prepare_and_decompress";
    }

    // One contiguous run, in this order, cleaned as one range by the firmware hand-over.
    const char* run[] = {"dispatch_by_cpu_id", "cpu_cache_ops_table",
                         "disable_cache_and_mmu", "clean_and_invalidate_caches",
                         "kernel_launch_vectors", "launch_kernel", "hyp_mmu_off_and_launch",
                         "firmware_handover_entry", "handover_run_end"};
    // The comparison is strict, so two of these labels at one address fail as well.
    for (size_t i = 1; i < std::size(run); ++i)
        EXPECT_LT(sym(run[i - 1]), sym(run[i])) << run[i - 1] << " before " << run[i];
    EXPECT_EQ(sym("cpu_run_start"), sym("dispatch_by_cpu_id"));
    EXPECT_EQ(sym("handover_run_end"), sym("cpu_run_end"));
    // Less or equal, since aligning the vectors to 32 bytes may leave a gap after the run.
    EXPECT_LE(sym("cpu_run_end"), sym("hyp_service_vectors"));
    // The HYP stub follows the run directly: the hand-over cleans both up to its end.
    EXPECT_LE(sym("hyp_service_vectors"), sym("hyp_text_end"));
    EXPECT_LE(sym("request_hyp_vector_base"), sym("hyp_text_end"));

    // The stretch of prepare_and_decompress that runs with the data cache off, which the
    // hand-over cleans as well, starts right behind the call that turns the cache off and
    // takes in the literal the launch reads.
    const uint32_t tail = sym("uncached_tail");
    const uint32_t call = u32(tail - 4);
    // 0xEB is BL without a condition. The label must directly follow the call, or the word read
    // here is some other instruction.
    ASSERT_EQ(call >> 24, 0xEBu) << "the word before uncached_tail is no BL";
    // Shifting left by 8 drops the opcode; the signed shift right by 6 then extends the sign and
    // leaves the word distance times 4. 0xEB000010 gives 0x1000 >> 6 = 0x40 bytes forward, and
    // 0xEBFFFFFE gives -8, a call to itself.
    int32_t offset = static_cast<int32_t>(call << 8) >> 6;
    EXPECT_EQ(tail - 4 + 8 + offset, sym("disable_cache_and_mmu"));
    // The literal is one word and the last thing in the stretch, hence its address plus 4.
    EXPECT_EQ(sym("uncached_tail_end"), sym("lat_launch_vectors") + 4);
    EXPECT_LT(tail, sym("uncached_tail_end"));
    // ARM vector base registers take addresses aligned to 32 bytes.
    EXPECT_EQ(sym("kernel_launch_vectors") % 32, 0u);
    EXPECT_EQ(sym("hyp_service_vectors") % 32, 0u);
}

TEST_F(ImageLayout, NoAbsoluteAddressesOutsideTheTablesMadeForThem)
{
    // The image runs wherever it is loaded and carries no relocations: apart from the
    // header's sizes, the link-time words of link_address_table, the extension table's
    // offset and the address fix-up table (filled by the linker), no word may hold an
    // absolute address.
    uint32_t lat = sym("link_address_table"), ext = sym("image_extension_table");
    // This needs an ELF linked with its REL entries kept; without them the loop has nothing to
    // look at.
    for (const auto& r : elf->relocations()) {
        if (r.target_section.rfind(".debug", 0) == 0 || r.target_section == ".ARM.attributes")
            continue;
        // ABS32, ABS16, ABS8 and TARGET1 (constructor tables) patch in absolute values.
        bool absolute = r.type == 2 || r.type == 5 || r.type == 8 || r.type == 38;
        if (!absolute)
            continue;
        // The 20 bytes at lat are the five absolute words of the link address table, and ext + 8
        // is the offset of the size word. A new absolute word in either table needs this range
        // widened.
        bool allowed = r.target_section == ".head" ||
                       (r.offset >= lat && r.offset < lat + 20) || r.offset == ext + 8;
        EXPECT_TRUE(allowed) << "absolute address of " << r.symbol << " at 0x" << std::hex
                             << r.offset << " in " << r.target_section;
    }
    EXPECT_EQ(elf->section(".rel.data"), nullptr);
}

TEST_F(ImageLayout, BootRoadPullsNothingFromTheRunTimeLibrary)
{
    // The run-time library is built for a newer core than the boot-loader road runs on:
    // only the UEFI stub (ARMv7 cores only) may call into it.
    ASSERT_FALSE(map.empty()) << "set DORVA_TEST_MAP to the image's link map";
    // The map opens with the list of archive members and who asked for them; later sections name
    // libgcc too and would confuse the loop. If the heading is absent, find gives npos and the
    // whole map is read.
    std::istringstream lines(map.substr(0, map.find("Discarded input sections")));
    std::string line, member;
    while (std::getline(lines, line)) {
        // A member stands on a line of its own starting with its path, and the indented line after
        // it names the object that needed it. So the member is remembered here and judged on the
        // next line. On an empty line the search fails first, and line[0] is not looked at.
        if (line.find("libgcc.a(") != std::string::npos && line[0] == '/') {
            member = line;
            continue;
        }
        if (!member.empty()) {
            std::string by = line.substr(line.find_first_not_of(' '));
            EXPECT_TRUE(pulled_by_stub(by)) << member << " is pulled in by " << by;
            member.clear();
        }
    }
    // A zero divisor in the library's division ends in the image's own stop, not in the
    // library's default handler.
    EXPECT_EQ(map.find("libgcc.a(_dvmd_tls.o)"), std::string::npos);
    // Without the library's division in the link there is no hook to ask for.
    if (elf->symbol("__aeabi_uidiv").has_value())
        EXPECT_TRUE(elf->symbol("__aeabi_idiv0").has_value());
}

} // namespace
