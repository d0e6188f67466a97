// Where the program looks for its library and body, and whether a file may
// be handed to the dynamic loader.
//
// The loader maps a shared object's segments as its program headers describe
// them and reads them as it relocates; a file cut short maps pages past its
// end, and touching them kills the process with a bus error before the
// loader can say anything.  A FIFO or a device blocks in the loader's open
// or read.  So the launcher and the program's body look at the file first:
// a regular file whose ELF header is this machine's kind of shared object
// and whose program and section headers, and every segment, lie inside it.
// Header-only: the launcher links nothing of the host.
#pragma once

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

namespace ombhost {

#if defined(__x86_64__)
inline constexpr uint16_t kElfMachine = EM_X86_64;
inline constexpr const char* kElfMachineName = "x86-64";
#elif defined(__aarch64__)
inline constexpr uint16_t kElfMachine = EM_AARCH64;
inline constexpr const char* kElfMachineName = "AArch64";
#else
#error "the library check knows no ELF machine for this processor"
#endif

// Why `path` cannot be loaded as a shared library of this machine, or "" when
// it can be handed to the loader.  Opens nothing but `path` (never blocking),
// reads only its headers, and may run on any thread.
inline std::string libraryfileproblem(const char* path) {
  if (path == nullptr || *path == '\0') return "no file named (the path is empty)";
  struct stat st {};
  if (stat(path, &st) != 0) return std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return "it is a directory, not a shared library";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  // The file opened may not be the one looked at: look again.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return "it is not a regular file";
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  auto readat = [fd](void* to, size_t bytes, uint64_t offset) {
    size_t got = 0;
    while (got < bytes) {
      const ssize_t n = pread(fd, static_cast<char*>(to) + got, bytes - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  };
  // Ends of ranges in the file, with no overflow for any header values.
  auto inside = [size](uint64_t offset, uint64_t count, uint64_t each) {
    if (each != 0 && count > (UINT64_MAX - offset) / each) return false;
    return offset + count * each <= size;
  };

  // ---- the ELF header --------------------------------------------------------------
  Elf64_Ehdr eh{};
  if (size < EI_NIDENT || !readat(eh.e_ident, EI_NIDENT, 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0)
    return "it is not a shared library (no ELF header)";
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB)
    return std::string("it is a shared library for another kind of machine (this one is ") + kElfMachineName + ")";
  if (size < sizeof eh || !readat(&eh, sizeof eh, 0)) return "it is cut short: its ELF header is incomplete";
  if (eh.e_machine != kElfMachine)
    return std::string("it is a shared library for another kind of machine (this one is ") + kElfMachineName + ")";
  if (eh.e_type != ET_DYN) return "it is not a shared library (an ELF file of another type)";
  const std::string cut = "it is cut short: " + std::to_string(size) + " bytes, ";

  // ---- the tables of headers -------------------------------------------------------
  if (eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0) return "it is not a shared library (no program headers)";
  if (!inside(eh.e_phoff, eh.e_phnum, eh.e_phentsize)) return cut + "where its program headers end further on";
  if (eh.e_shnum != 0 && (eh.e_shentsize != sizeof(Elf64_Shdr) || !inside(eh.e_shoff, eh.e_shnum, eh.e_shentsize)))
    return cut + "where its section headers end further on";

  // ---- every segment the loader maps or reads ---------------------------------------
  for (uint16_t k = 0; k < eh.e_phnum; ++k) {
    Elf64_Phdr ph{};
    if (!readat(&ph, sizeof ph, eh.e_phoff + uint64_t{k} * sizeof ph)) return cut + "where its headers need more";
    if (ph.p_filesz != 0 && !inside(ph.p_offset, ph.p_filesz, 1))
      return cut + "where its segment " + std::to_string(k + 1) + " ends at byte " +
             std::to_string(ph.p_offset + ph.p_filesz);
  }
  return {};
}

// The folders where the program looks for its library and its body: its own,
// the installed library folder relative to it (`bintolib`), and `builddir`
// only for a program that still sits where it was built (`programdir`): an
// installed copy trusts nothing of a build tree that may be gone, and whose
// folders someone else may then make.
inline std::vector<std::string> programdirs(const char* bintolib, const char* programdir, const char* builddir) {
  std::vector<std::string> dirs;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return dirs;
  const std::string exe(self, static_cast<size_t>(n));
  const std::string here = exe.substr(0, exe.find_last_of('/'));
  dirs.push_back(here);
  dirs.push_back(here + "/" + bintolib);
  if (char* built = realpath(programdir, nullptr)) {
    if (here == built) dirs.push_back(builddir);
    std::free(built);
  }
  return dirs;
}

// Whether `symbol`, found through `handle`, is defined by the object
// `handle` names itself and not by one of the libraries it depends on (a
// module linked with the library finds the library's entry points too).
inline bool definedby(void* handle, void* symbol) {
  link_map* own = nullptr;
  link_map* where = nullptr;
  Dl_info info{};
  if (handle == nullptr || symbol == nullptr || dlinfo(handle, RTLD_DI_LINKMAP, &own) != 0) return false;
  if (dladdr1(symbol, &info, reinterpret_cast<void**>(&where), RTLD_DL_LINKMAP) == 0) return false;
  return own == where;
}

}  // namespace ombhost
