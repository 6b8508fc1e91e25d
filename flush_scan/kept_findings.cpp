/*
 * Keeps an object's judgement in the shared cache as a text entry, reads it back, and builds the
 * cache key for archive members. keep_object writes a KeptObject field by field through Writer,
 * and read_kept_object reads the same fields in the same order through Reader. The two sequences
 * must stay in step, and any change to them must raise the number in kFormat. Reader clears good
 * at the first malformed token and returns empty values after it. An entry is taken only when
 * every token parsed and the text ends exactly there.
 */
#include "kept_findings.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <elfutils/libdwelf.h>
#include <libelf.h>
#include <nettle/sha2.h>

#include "object_cache.h"

namespace {

// Raise the number with any change to what judging finds: an entry of an
// older judgement is then read no more.
const std::string kFormat = std::string("flush_scan findings 2 ") + FLUSH_CHECK_VERSION;

// The entry, token by token: a number, or a string as its length, a colon,
// and its bytes (names may hold any byte); each ends with a newline.
struct Writer {
    std::string text;
    void number(unsigned long long value) { text += std::to_string(value) + "\n"; }
    // The length comes before the bytes, so "a:b" is written as "3:a:b\n", and colons or newlines
    // in a name need no escaping.
    void string(const std::string& value) { text += std::to_string(value.size()) + ":" + value + "\n"; }
    void strings(const std::vector<std::string>& values) {
        number(values.size());
        for (const std::string& value : values) string(value);
    }
};

struct Reader {
    const std::string& text;
    std::size_t at = 0;
    bool good = true;

    unsigned long long number() {
        const std::size_t end = text.find('\n', at);
        // A number token is one or more decimal digits ending at the next newline: an empty token,
        // a sign or a space fails the entry.
        if (!good || end == std::string::npos || end == at || text.find_first_not_of("0123456789", at) != end) {
            good = false;
            return 0;
        }
        const unsigned long long value = std::strtoull(text.c_str() + at, nullptr, 10);
        at = end + 1;
        return value;
    }
    std::string string() {
        const std::size_t colon = text.find(':', at);
        if (!good || colon == std::string::npos || colon == at || text.find_first_not_of("0123456789", at) != colon) {
            good = false;
            return "";
        }
        const unsigned long long length = std::strtoull(text.c_str() + at, nullptr, 10);
        // The first test runs before the sum so that colon + 1 + length cannot wrap for a huge
        // length. For example, "3:abc\n" read at 0 finds the colon at 1, wants a newline at 5, and
        // leaves at at 6.
        if (length > text.size() - colon - 1 || colon + 1 + length >= text.size() || text[colon + 1 + length] != '\n') {
            good = false;
            return "";
        }
        at = colon + 2 + length;
        return text.substr(colon + 1, length);
    }
    // A count of things each written in at least two bytes: no more than
    // the entry has left (a damaged count must not ask for memory).
    std::size_t count() {
        const unsigned long long value = number();
        // For example, with 10 bytes left a count of 5 passes and a count of 6 fails, before any
        // vector is sized.
        good = good && value <= (text.size() - at) / 2;
        return good ? static_cast<std::size_t>(value) : 0;
    }
    // Any number other than 1 reads as false without clearing good, so a stored 2 is taken as
    // false.
    bool flag() { return number() == 1; }
    template <typename Enum>
    Enum choice(Enum last) {
        const unsigned long long value = number();
        // Only values from 0 to last are accepted, so last must be the enum's highest value. For
        // When, that is called, which is 2.
        good = good && value <= static_cast<unsigned long long>(last);
        return good ? static_cast<Enum>(value) : Enum{};
    }
    std::vector<std::string> strings() {
        std::vector<std::string> values(count());
        for (std::string& value : values) value = string();
        return values;
    }
};

void write_writer(Writer& out, const WriterFinding& writer) {
    out.number(writer.address);
    out.string(writer.where);
    out.string(writer.effect);
    out.number(writer.switches_flush);
    out.number(writer.not_shown);
    out.number(writer.guard);
    // Stored as its underlying number and read back by choice(When::called) in read_writer.
    out.number(static_cast<unsigned>(writer.when));
    out.string(writer.way);
    out.strings(writer.exports);
}

WriterFinding read_writer(Reader& in) {
    WriterFinding writer;
    writer.address = in.number();
    writer.where = in.string();
    writer.effect = in.string();
    writer.switches_flush = in.flag();
    writer.not_shown = in.flag();
    writer.guard = in.flag();
    writer.when = in.choice(When::called);
    writer.way = in.string();
    writer.exports = in.strings();
    return writer;
}

std::string hex_byte(std::uint8_t byte) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", byte);
    return digits;
}

} // namespace

bool read_kept_object(const std::string& key, KeptObject* kept) {
    std::string text;
    if (!read_cache_entry(key, "scan", kFormat, &text)) return false;
    Reader in{text};
    // Fields go into a local first, so *kept is left untouched when the entry turns out bad.
    KeptObject read;
    read.is_object = in.flag();
    read.problem = in.string();
    ObjectFinding& finding = read.finding;
    finding.kind = in.choice(ObjectKind::relocatable);
    finding.family = in.choice(CodeFamily::thumb32);
    // count() bounds this by the bytes left, so a damaged count cannot make resize ask for a vast
    // vector.
    finding.writers.resize(in.count());
    for (WriterFinding& writer : finding.writers) writer = read_writer(in);
    finding.unconfirmed = in.number();
    finding.problem = in.string();
    finding.switches_at_load = in.flag();
    finding.unknown_at_load = in.flag();
    finding.switching_exports = in.strings();
    finding.imports_known = in.flag();
    finding.imports_reached.resize(in.count());
    for (ImportReached& import : finding.imports_reached) {
        import.name = in.string();
        import.when = in.choice(When::called);
        import.way = in.string();
    }
    // Trailing bytes after the last field also reject the entry, as if it were damaged.
    if (!in.good || in.at != text.size()) return false;
    *kept = std::move(read);
    return true;
}

void keep_object(const std::string& key, const KeptObject& kept) {
    Writer out;
    out.number(kept.is_object);
    out.string(kept.problem);
    const ObjectFinding& finding = kept.finding;
    out.number(static_cast<unsigned>(finding.kind));
    out.number(static_cast<unsigned>(finding.family));
    out.number(finding.writers.size());
    for (const WriterFinding& writer : finding.writers) write_writer(out, writer);
    out.number(finding.unconfirmed);
    out.string(finding.problem);
    out.number(finding.switches_at_load);
    out.number(finding.unknown_at_load);
    out.strings(finding.switching_exports);
    out.number(finding.imports_known);
    out.number(finding.imports_reached.size());
    for (const ImportReached& import : finding.imports_reached) {
        out.string(import.name);
        out.number(static_cast<unsigned>(import.when));
        out.string(import.way);
    }
    // Written under the "scan" kind with kFormat, the same two that read_kept_object asks
    // read_cache_entry for.
    write_cache_entry(key, "scan", kFormat, out.text);
}

namespace {

// The build-id an ELF object carries in its notes, in hexadecimal; "" where
// it has none (or is no ELF object).
std::string build_id(const std::uint8_t* data, std::size_t size) {
    // libelf needs elf_version called before any descriptor is made from memory.
    elf_version(EV_CURRENT);
    Elf* elf = elf_memory(reinterpret_cast<char*>(const_cast<std::uint8_t*>(data)), size);
    if (elf == nullptr) return "";
    const void* bits = nullptr;
    // A result of zero or less (no note, or an error) leaves the loop below unrun, giving "".
    const ssize_t length = dwelf_elf_gnu_build_id(elf, &bits);
    std::string hex;
    // At most 64 bytes of the id are taken, so at most 128 hex digits.
    for (ssize_t i = 0; i < length && i < 64; ++i) hex += hex_byte(static_cast<const std::uint8_t*>(bits)[i]);
    elf_end(elf);
    return hex;
}

} // namespace

std::string member_cache_key(const std::uint8_t* data, std::size_t size) {
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, size, data);
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, sizeof digest, digest);
    std::string key = "content-";
    for (const std::uint8_t byte : digest) key += hex_byte(byte);
    const std::string id = build_id(data, size);
    // For example, "content-" followed by 64 hex digits, with "-" and the build-id's hex added
    // only when the object has one.
    return id.empty() ? key : key + "-" + id;
}
