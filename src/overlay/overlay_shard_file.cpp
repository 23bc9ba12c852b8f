// Checks of a shard file made before it is mapped: mapping a shared object
// runs its constructors, so nothing about a shard may be learnt by loading
// it. The file must be a regular file of this user (or root) that nobody
// else can write, and its interface word is read from the ELF image itself:
// the exported overlay_abi, found through the dynamic symbol table, is
// either a 4-byte object or a function that loads the word as a constant
// ("mov eax, imm32" after an optional frame set-up, as gcc and tcc emit
// "return OVERLAY_SHARD_ABI;").
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "overlay/overlay_shards.h"

namespace {

constexpr uint64_t kMaxTableBytes = 16u << 20;  // a symbol or string table larger than this is refused

bool read_at(int fd, uint64_t offset, void* out, uint64_t size, uint64_t file_size) {
  if (offset > file_size || size > file_size - offset) return false;
  auto* p = static_cast<char*>(out);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n <= 0) return false;
    p += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<uint64_t>(n);
  }
  return true;
}

// The constant a function's first instructions load into eax.
bool decode_constant_return(const uint8_t* code, size_t n, uint32_t* word) {
  size_t i = 0;
  auto starts = [&](std::initializer_list<uint8_t> bytes) {
    if (i + bytes.size() > n) return false;
    size_t k = i;
    for (uint8_t b : bytes)
      if (code[k++] != b) return false;
    return true;
  };
  if (starts({0xF3, 0x0F, 0x1E, 0xFA})) i += 4;  // endbr64
  if (starts({0x55})) ++i;                        // push rbp
  if (starts({0x48, 0x89, 0xE5})) i += 3;         // mov rbp, rsp
  if (starts({0x48, 0x83, 0xEC})) i += 4;         // sub rsp, imm8
  else if (starts({0x48, 0x81, 0xEC})) i += 7;    // sub rsp, imm32
  if (i + 5 > n || code[i] != 0xB8) return false;  // mov eax, imm32
  std::memcpy(word, code + i + 1, 4);
  return true;
}

bool fail(std::string* why, const char* text) {
  if (why) *why = text;
  return false;
}

}  // namespace

bool overlay_shard_fd_check(int fd, uint32_t* abi_word, std::string* why) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(why, "is not a regular file");
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return fail(why, "belongs to another user");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return fail(why, "can be written by other users");
  const uint64_t size = static_cast<uint64_t>(st.st_size);

  Elf64_Ehdr eh{};
  if (!read_at(fd, 0, &eh, sizeof eh, size) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_type != ET_DYN ||
      eh.e_machine != EM_X86_64 || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0)
    return fail(why, "is not a 64-bit x86 shared object");
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!read_at(fd, eh.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr), size))
    return fail(why, "has a damaged section table");
  for (const Elf64_Shdr& dynsym : sections) {
    if (dynsym.sh_type != SHT_DYNSYM || dynsym.sh_entsize != sizeof(Elf64_Sym) || dynsym.sh_link >= sections.size())
      continue;
    const Elf64_Shdr& strtab = sections[dynsym.sh_link];
    if (dynsym.sh_size > kMaxTableBytes || strtab.sh_size > kMaxTableBytes) return fail(why, "has oversized symbol tables");
    std::vector<Elf64_Sym> syms(dynsym.sh_size / sizeof(Elf64_Sym));
    std::vector<char> names(strtab.sh_size + 1, '\0');
    if (!read_at(fd, dynsym.sh_offset, syms.data(), syms.size() * sizeof(Elf64_Sym), size) ||
        !read_at(fd, strtab.sh_offset, names.data(), strtab.sh_size, size))
      return fail(why, "has a damaged symbol table");
    for (const Elf64_Sym& s : syms) {
      if (s.st_name >= strtab.sh_size || std::strcmp(names.data() + s.st_name, "overlay_abi") != 0) continue;
      if (s.st_shndx == SHN_UNDEF || s.st_shndx >= sections.size()) continue;
      const Elf64_Shdr& home = sections[s.st_shndx];
      if (home.sh_type != SHT_PROGBITS || s.st_value < home.sh_addr || s.st_value - home.sh_addr >= home.sh_size)
        return fail(why, "exports overlay_abi outside its sections");
      const uint64_t within = s.st_value - home.sh_addr;
      uint8_t code[32] = {};
      uint64_t n = home.sh_size - within < sizeof code ? home.sh_size - within : sizeof code;
      if (s.st_size && s.st_size < n) n = s.st_size;
      if (!read_at(fd, home.sh_offset + within, code, n, size)) return fail(why, "has a damaged overlay_abi");
      if (ELF64_ST_TYPE(s.st_info) == STT_OBJECT && n == 4) {
        std::memcpy(abi_word, code, 4);
        return true;
      }
      if (ELF64_ST_TYPE(s.st_info) == STT_FUNC && decode_constant_return(code, static_cast<size_t>(n), abi_word))
        return true;
      return fail(why, "has an overlay_abi whose word cannot be read without running it");
    }
  }
  return fail(why, "exports no overlay_abi");
}

bool overlay_shard_file_check(const std::string& path, uint32_t* abi_word, std::string* why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(why, errno == ELOOP ? "is a symbolic link" : "cannot be opened");
  const bool ok = overlay_shard_fd_check(fd, abi_word, why);
  ::close(fd);
  return ok;
}
