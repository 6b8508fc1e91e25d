#include "kept_findings.h"

#include <cstdlib>
#include <string>
#include <vector>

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
        if (length > text.size() - colon - 1 || colon + 1 + length >= text.size() || text[colon + 1 + length] != '\n') {
            good = false;
            return "";
        }
        at = colon + 2 + length;
        return text.substr(colon + 1, length);
    }
    bool flag() { return number() == 1; }
    template <typename Enum>
    Enum choice(Enum last) {
        const unsigned long long value = number();
        good = good && value <= static_cast<unsigned long long>(last);
        return good ? static_cast<Enum>(value) : Enum{};
    }
    std::vector<std::string> strings() {
        std::vector<std::string> values(good ? number() : 0);
        good = good && values.size() <= text.size();
        if (!good) return {};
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

} // namespace

bool read_kept_object(const std::string& key, KeptObject* kept) {
    std::string text;
    if (!read_cache_entry(key, "scan", kFormat, &text)) return false;
    Reader in{text};
    KeptObject read;
    read.is_object = in.flag();
    read.problem = in.string();
    ObjectFinding& finding = read.finding;
    finding.kind = in.choice(ObjectKind::relocatable);
    finding.family = in.choice(CodeFamily::thumb32);
    finding.writers.resize(in.good ? in.number() : 0);
    if (!in.good || finding.writers.size() > text.size()) return false;
    for (WriterFinding& writer : finding.writers) writer = read_writer(in);
    finding.unconfirmed = in.number();
    finding.problem = in.string();
    finding.switches_at_load = in.flag();
    finding.unknown_at_load = in.flag();
    finding.switching_exports = in.strings();
    finding.imports_known = in.flag();
    finding.imports_reached.resize(in.good ? in.number() : 0);
    if (!in.good || finding.imports_reached.size() > text.size()) return false;
    for (ImportReached& import : finding.imports_reached) {
        import.name = in.string();
        import.when = in.choice(When::called);
        import.way = in.string();
    }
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
    write_cache_entry(key, "scan", kFormat, out.text);
}
