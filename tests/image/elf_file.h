// A minimal reader of 32-bit little-endian ELF files: sections, symbols and REL entries,
// enough to check a linked image against its own layout.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The constructor loads the whole file into memory and parses it once, in a fixed order: section
// headers, section names, symbols, relocations. The order matters, since each step looks things up
// in the tables filled before it. The accessors afterwards just read those tables. A file that is
// too short or lacks the ELF magic leaves the tables empty and valid() false, so callers ask
// valid() first.
struct elf_section {
    std::string name;
    uint32_t type, flags, addr, offset, size, link, info, entsize;
};

struct elf_symbol {
    std::string name;
    uint32_t value, size;
    uint8_t info;
    uint16_t shndx;
};

struct elf_relocation {
    std::string target_section; // the section the entry patches
    uint32_t offset;            // address it patches
    uint32_t type;
    std::string symbol;
};

class elf_file {
public:
    explicit elf_file(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        data_.assign(std::istreambuf_iterator<char>(in), {});
        // 52 bytes is the size of a 32-bit ELF header, so the header reads below stay inside the
        // data.
        if (data_.size() < 52 || std::memcmp(data_.data(), "\x7f" "ELF", 4) != 0)
            return;
        uint32_t shoff = u32(0x20);
        uint16_t shnum = u16(0x30), shstrndx = u16(0x32);
        for (uint16_t i = 0; i < shnum; ++i) {
            // A section header takes 40 bytes; its word at +32, the alignment, is not kept.
            uint32_t o = shoff + i * 40u;
            sections_.push_back({"", u32(o + 4), u32(o + 8), u32(o + 12), u32(o + 16), u32(o + 20),
                                 u32(o + 24), u32(o + 28), u32(o + 36)});
            // Names wait for a second pass: the header of the section that holds them may come
            // after this one.
            name_offsets_.push_back(u32(o));
        }
        for (size_t i = 0; i < sections_.size(); ++i)
            sections_[i].name = str(sections_[shstrndx].offset + name_offsets_[i]);
        read_symbols();
        read_relocations();
        valid_ = true;
    }

    bool valid() const { return valid_; }
    const std::vector<elf_section>& sections() const { return sections_; }
    const std::vector<elf_relocation>& relocations() const { return relocations_; }
    const std::vector<elf_symbol>& symbols() const { return symbols_; }

    const elf_section* section(const std::string& name) const
    {
        for (const auto& s : sections_)
            if (s.name == name)
                return &s;
        return nullptr;
    }

    std::optional<uint32_t> symbol(const std::string& name) const
    {
        auto it = by_name_.find(name);
        if (it == by_name_.end())
            return std::nullopt;
        return symbols_[it->second].value;
    }

    const elf_symbol* symbol_at(uint32_t value) const
    {
        // Names starting with '$' are ARM mapping symbols ($a, $t, $d), which mark code and data
        // and would hide the real name.
        for (const auto& s : symbols_)
            if (s.value == value && !s.name.empty() && s.name[0] != '$')
                return &s;
        return nullptr;
    }

private:
    uint16_t u16(size_t o) const { return static_cast<uint16_t>(data_[o] | data_[o + 1] << 8); }
    uint32_t u32(size_t o) const
    {
        return uint32_t{data_[o]} | uint32_t{data_[o + 1]} << 8 | uint32_t{data_[o + 2]} << 16 |
               uint32_t{data_[o + 3]} << 24;
    }
    std::string str(size_t o) const { return std::string(reinterpret_cast<const char*>(&data_[o])); }

    void read_symbols()
    {
        const elf_section* symtab = section(".symtab");
        if (!symtab)
            return;
        const elf_section& strtab = sections_[symtab->link];
        for (uint32_t o = symtab->offset; o + 16 <= symtab->offset + symtab->size; o += 16) {
            symbols_.push_back({str(strtab.offset + u32(o)), u32(o + 4), u32(o + 8), data_[o + 12],
                                u16(o + 14)});
            const auto& s = symbols_.back();
            // A global or weak symbol takes its name over from a local one, whichever comes first;
            // a local gets in only while the name is free.
            if (!s.name.empty() && (s.info >> 4) != 0 /* not local */)
                by_name_[s.name] = symbols_.size() - 1;
            else if (!s.name.empty() && !by_name_.count(s.name))
                by_name_[s.name] = symbols_.size() - 1;
        }
    }

    void read_relocations()
    {
        for (const auto& rel : sections_) {
            if (rel.type != 9 /* SHT_REL */)
                continue;
            // In a REL section the info field is the index of the section being patched.
            const elf_section& target = sections_[rel.info];
            for (uint32_t o = rel.offset; o + 8 <= rel.offset + rel.size; o += 8) {
                uint32_t info = u32(o + 4);
                // The low byte is the type and the rest the symbol index: 0x1202 is symbol 0x12,
                // type 2.
                uint32_t sym = info >> 8;
                relocations_.push_back({target.name, u32(o), info & 0xFF,
                                        sym < symbols_.size() ? symbols_[sym].name : ""});
            }
        }
    }

    std::vector<uint8_t> data_;
    std::vector<elf_section> sections_;
    std::vector<uint32_t> name_offsets_;
    std::vector<elf_symbol> symbols_;
    // Holds indices, not pointers, because symbols_ moves its elements as it grows.
    std::map<std::string, size_t> by_name_;
    std::vector<elf_relocation> relocations_;
    bool valid_ = false;
};
