// Whether the loader will start a program with a preloaded library: shared
// by the tracer, for the command itself, and by the preload library, for the
// programs the command starts. Plain C calls only (the library has no C++
// run time).
#pragma once

#include <cstddef>
#include <cstring>

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include "trace_events.h"

// This process's ELF class and machine, read from an ELF file of its own
// (its program, or a library it loaded): the word size and processor a
// preloaded library of ours is built for.
struct ElfKind {
    unsigned char elf_class = 0;
    unsigned machine = 0;
};

inline ElfKind elf_kind_of(const char* path) {
    ElfKind kind;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kind;
    ElfW(Ehdr) header;
    if (pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header)) {
        kind.elf_class = header.e_ident[EI_CLASS];
        kind.machine = header.e_machine;
    }
    close(fd);
    return kind;
}

// Why the program at path cannot take a library preloaded for `ours`, or
// nullptr where it can: the loader ignores LD_PRELOAD for static and
// set-user-ID programs, and cannot load a library for another processor or
// word size (it would say so on standard error). A script runs its
// interpreter, which the loader starts as any other program.
inline const char* why_untraceable(const char* path, ElfKind ours) {
    struct stat info;
    if (stat(path, &info) != 0) return nullptr; // the exec fails on its own
    if (info.st_mode & (S_ISUID | S_ISGID)) return kReasonSetUserId;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    ElfW(Ehdr) header; // e_ident and e_machine lie at the same place in both classes
    const bool elf = pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
                     std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0;
    const char* reason = nullptr;
    if (elf) {
        if (header.e_ident[EI_CLASS] != ours.elf_class || header.e_machine != ours.machine) {
            reason = kReasonForeign;
        } else {
            bool has_interpreter = false;
            for (std::size_t i = 0; i < header.e_phnum && !has_interpreter; ++i) {
                ElfW(Phdr) segment;
                const off_t at = static_cast<off_t>(header.e_phoff + i * header.e_phentsize);
                if (pread(fd, &segment, sizeof segment, at) != static_cast<ssize_t>(sizeof segment)) break;
                has_interpreter = segment.p_type == PT_INTERP;
            }
            if (!has_interpreter) reason = kReasonStatic;
        }
    }
    close(fd);
    return reason;
}
