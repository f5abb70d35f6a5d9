/*
 * Reads members out of a JSON body in one forward pass and escapes text for writing. A lookup
 * makes a fresh JsonScanner, whose walkTopLevel() crosses the top-level object, compares keys
 * through a StringSink while decoding them, and hands the cursor to a callback that must consume
 * the value. readValue() and readContainer() call each other for nested values. A result counts
 * only once the walk has reached the end of the body, so an error behind the wanted member still
 * voids it.
 */
#include "base/json.h"

#include <cstring>
#include <new>

namespace koc {
namespace {

// Bounds the recursion between readValue() and readContainer(), and with it the stack that a
// deeply nested body can use. A value at depth 64 is still read, one at depth 65 is refused.
constexpr int kMaxDepth = 64;

// Receives the decoded bytes of one string token: appends them to `out` when decoding and
// compares them with `want` when looking for a key, without allocating for the comparison.
struct StringSink {
    // Both pointers are borrowed and may be null; with both null the token is only validated.
    std::string* out = nullptr;
    const std::string_view* want = nullptr;
    // Number of leading bytes of `*want` confirmed so far. `equal` turns false at the first
    // difference and stays false.
    std::size_t matched = 0;
    bool equal = true;

    void emit(const char* bytes, std::size_t n) {
        if (out != nullptr) out->append(bytes, n);
        if (want != nullptr && equal) {
            // The length test comes first so that memcmp stays inside the wanted key. With "ab"
            // wanted and "abc" read, `matched` is 2 when 'c' arrives, 2 + 1 exceeds 2, and the
            // token is ruled out.
            if (matched + n > want->size() || std::memcmp(want->data() + matched, bytes, n) != 0) {
                equal = false;
            } else {
                matched += n;
            }
        }
    }
    // The final length test rejects a token that is only the beginning of the key: "a" against
    // "ab" keeps `equal` true but leaves `matched` at 1.
    bool matches() const { return want != nullptr && equal && matched == want->size(); }
};

int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Writes one to four bytes, so `buf` needs room for four. Surrogates are not checked here;
// readUnicodeEscape() has to filter them first. For 0x20AC the three-byte branch gives 0xE0 | 0x2,
// 0x80 | 0x02 and 0x80 | 0x2C, which is E2 82 AC.
std::size_t encodeUtf8(std::uint32_t cp, char* buf) {
    if (cp < 0x80) {
        buf[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        buf[0] = static_cast<char>(0xC0 | (cp >> 6));
        buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        buf[0] = static_cast<char>(0xE0 | (cp >> 12));
        buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// The reader's cursor over one body. Every read checks the remaining length before touching
// a byte and advances past what it consumed; a false return means the body is invalid and
// leaves the position meaningless.
class JsonScanner {
public:
    explicit JsonScanner(std::string_view text) : data_(text.data()), size_(text.size()) {}

    // One value of any kind at `depth`; fills `field` when given (String decoded into
    // field->decoded when `decode`).
    bool readValue(int depth, JsonField* field, bool decode) {
        // The end test must precede the switch, because peek() reads without checking.
        if (depth > kMaxDepth || atEnd()) return false;
        const std::size_t start = pos_;
        switch (peek()) {
        case '"': {
            std::string_view raw;
            bool escapes = false;
            StringSink sink;
            // The sink appends, so field->decoded has to be empty on entry. findField() reads into
            // its field at most once, which keeps this true.
            if (field != nullptr && decode) sink.out = &field->decoded;
            if (!readString(sink, &raw, &escapes)) return false;
            if (field != nullptr) setField(*field, JsonKind::String, raw, escapes);
            return true;
        }
        case '{':
            if (!readContainer(depth, '}', true)) return false;
            if (field != nullptr) setField(*field, JsonKind::Object, {}, false);
            return true;
        case '[':
            if (!readContainer(depth, ']', false)) return false;
            if (field != nullptr) setField(*field, JsonKind::Array, {}, false);
            return true;
        case 't':
            return readLiteral("true", JsonKind::Bool, field);
        case 'f':
            return readLiteral("false", JsonKind::Bool, field);
        case 'n':
            return readLiteral("null", JsonKind::Null, field);
        default:
            // Any other first byte must begin a number, so a stray ',' or '}' in place of a value
            // fails here.
            if (!readNumber()) return false;
            if (field != nullptr) setField(*field, JsonKind::Number, view(start, pos_), false);
            return true;
        }
    }

    // One string token at the cursor. Decoded bytes go to `sink`; `raw` gets the bytes between
    // the quotes and `escapes` whether a backslash escape occurred.
    bool readString(StringSink& sink, std::string_view* raw, bool* escapes) {
        if (atEnd() || peek() != '"') return false;
        ++pos_;
        const std::size_t start = pos_;
        bool sawEscape = false;
        while (!atEnd()) {
            const unsigned char c = byte();
            if (c == '"') {
                // Taken before the cursor passes the closing quote, which keeps the quote out of
                // the view.
                if (raw != nullptr) *raw = view(start, pos_);
                if (escapes != nullptr) *escapes = sawEscape;
                ++pos_;
                return true;
            }
            // A raw control byte, such as a line break, is invalid inside a string and has to be
            // written as an escape.
            if (c < 0x20) return false;
            if (c == '\\') {
                sawEscape = true;
                if (!readEscape(sink)) return false;
            } else if (c >= 0x80) {
                // A character outside ASCII is consumed as a whole sequence, so its continuation
                // bytes are never examined as characters of their own.
                const std::size_t n = utf8SequenceLength();
                if (n == 0) return false;
                sink.emit(data_ + pos_, n);
                pos_ += n;
            } else {
                sink.emit(data_ + pos_, 1);
                ++pos_;
            }
        }
        // The body ended before the closing quote.
        return false;
    }

    // The whole body is one valid object.
    bool validateObject() {
        // With a null key no sink ever matches, so the callback is not reached and walkTopLevel()
        // validates the values itself.
        return walkTopLevel(nullptr, [this] { return readValue(0, nullptr, false); });
    }

    // The whole body is valid; `found` tells whether `key` occurs at least once.
    bool hasMember(std::string_view key, bool& found) {
        found = false;
        return walkTopLevel(&key, [this, &found] {
            // Set before the value is read and left true if the body proves invalid later, so the
            // caller has to test the return value as well.
            found = true;
            return readValue(0, nullptr, false);
        });
    }

    // The whole body is valid and `key` occurs exactly once; its value is reported in `field`.
    bool findField(std::string_view key, bool decode, JsonField& field) {
        // Serves twice: it stops the walk at a second occurrence, and it turns a complete walk
        // that never met the key into a failure, since walkTopLevel() alone succeeds there.
        bool seen = false;
        return walkTopLevel(&key, [&] {
            if (seen) return false;
            seen = true;
            return readValue(0, &field, decode);
        }) && seen;
    }

    // The whole body is valid and `key` occurs exactly once with an array value, whose
    // elements are appended to `elements`.
    bool findObjectArray(std::string_view key, std::vector<std::string_view>& elements) {
        bool seen = false;
        return walkTopLevel(&key, [&] {
            if (seen) return false;
            seen = true;
            return collectArrayElements(elements);
        }) && seen;
    }

    // The array at the cursor (depth 0); each element is read at depth 1 and its exact text,
    // surrounding whitespace excluded, appended.
    bool collectArrayElements(std::vector<std::string_view>& elements) {
        if (atEnd() || peek() != '[') return false;
        ++pos_;
        skipWhitespace();
        // The empty array needs its own exit because the loop below demands a value each time
        // round. That demand is also what refuses a trailing comma, as in "[1,]".
        if (!atEnd() && peek() == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            const std::size_t start = pos_;
            if (!readValue(1, nullptr, false)) return false;
            // Whitespace was skipped before `start`, and `pos_` now stands right behind the value,
            // so "[ 1 , [2] ]" yields "1" and "[2]". On a later error these entries remain in the
            // vector for the caller to discard.
            elements.push_back(view(start, pos_));
            skipWhitespace();
            if (atEnd()) return false;
            const char c = peek();
            ++pos_;
            if (c == ']') return true;
            if (c != ',') return false;
            skipWhitespace();
        }
    }

private:
    bool atEnd() const { return pos_ >= size_; }
    // Neither this nor byte() checks the range; atEnd() must have been ruled out first.
    char peek() const { return data_[pos_]; }
    // Unsigned, so that bytes from 0x80 up compare as large values where plain char is signed.
    unsigned char byte() const { return static_cast<unsigned char>(data_[pos_]); }
    std::string_view view(std::size_t from, std::size_t to) const { return {data_ + from, to - from}; }

    // Does not touch `decoded`, which the sink has already filled when readValue() reports a
    // String.
    static void setField(JsonField& f, JsonKind kind, std::string_view raw, bool escapes) {
        f.kind = kind;
        f.raw = raw;
        f.hasEscapes = escapes;
    }

    void skipWhitespace() {
        while (!atEnd()) {
            const char c = peek();
            // Only these four bytes count as whitespace; a form feed, for instance, is left in
            // place and fails the next check.
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++pos_;
        }
    }

    // Optional whitespace, one object, optional whitespace, end of text. `onMatch` consumes the
    // value of every top-level member whose decoded key equals *key (all of them when key is
    // null and no value is matched); the other values are only validated.
    template <class OnMatch>
    bool walkTopLevel(const std::string_view* key, OnMatch onMatch) {
        skipWhitespace();
        if (atEnd() || peek() != '{') return false;
        ++pos_;
        skipWhitespace();
        if (!atEnd() && peek() == '}') {
            ++pos_;
        } else {
            for (;;) {
                // A new sink for each key, because match progress left from the previous one would
                // spoil the comparison.
                StringSink sink;
                sink.want = key;
                if (!readString(sink, nullptr, nullptr)) return false;
                skipWhitespace();
                if (atEnd() || peek() != ':') return false;
                ++pos_;
                skipWhitespace();
                // Exactly one side consumes the value, and both must leave the cursor right behind
                // it. Skipping the read in a callback would make the check for ',' or '}' below
                // fail.
                if (!(sink.matches() ? onMatch() : readValue(0, nullptr, false))) return false;
                skipWhitespace();
                if (atEnd()) return false;
                const char c = peek();
                ++pos_;
                if (c == '}') break;
                if (c != ',') return false;
                skipWhitespace();
            }
        }
        // Anything but whitespace after the closing brace, such as a second object, makes the body
        // invalid.
        skipWhitespace();
        return atEnd();
    }

    // Object (members) or array (values) whose own depth is `depth`; children at depth + 1.
    bool readContainer(int depth, char close, bool members) {
        // The caller has already seen the opening bracket, so it is stepped over without a test.
        ++pos_;
        skipWhitespace();
        if (!atEnd() && peek() == close) {
            ++pos_;
            return true;
        }
        for (;;) {
            if (members) {
                // Keys of nested objects are checked for form only; duplicates among them go
                // unnoticed.
                StringSink ignore;
                if (!readString(ignore, nullptr, nullptr)) return false;
                skipWhitespace();
                if (atEnd() || peek() != ':') return false;
                ++pos_;
                skipWhitespace();
            }
            // The next level tests the limit itself, so depth needs no check in this loop.
            if (!readValue(depth + 1, nullptr, false)) return false;
            skipWhitespace();
            if (atEnd()) return false;
            const char c = peek();
            ++pos_;
            if (c == close) return true;
            if (c != ',') return false;
            skipWhitespace();
        }
    }

    bool readLiteral(const char* word, JsonKind kind, JsonField* field) {
        const std::size_t n = std::strlen(word);
        // The subtraction cannot wrap because `pos_` stays at or below `size_`. Text running on,
        // as in "trueX", passes here and fails at the caller's check for a separator.
        if (size_ - pos_ < n || std::memcmp(data_ + pos_, word, n) != 0) return false;
        if (field != nullptr) setField(*field, kind, view(pos_, pos_ + n), false);
        pos_ += n;
        return true;
    }

    bool readDigits() {
        const std::size_t start = pos_;
        while (!atEnd() && peek() >= '0' && peek() <= '9') ++pos_;
        // Being false without a digit is what refuses "1." and "1e+" in readNumber().
        return pos_ > start;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? ; what follows is the enclosing rule's.
    bool readNumber() {
        if (!atEnd() && peek() == '-') ++pos_;
        if (atEnd()) return false;
        // A leading zero stands alone. Of an unquoted 007 only the first 0 is consumed, and the
        // next one fails where the caller expects ',' or a closing bracket.
        if (peek() == '0') {
            ++pos_;
        } else if (peek() >= '1' && peek() <= '9') {
            readDigits();
        } else {
            return false;
        }
        if (!atEnd() && peek() == '.') {
            ++pos_;
            if (!readDigits()) return false;
        }
        if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
            ++pos_;
            if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
            if (!readDigits()) return false;
        }
        return true;
    }

    // Four hex digits at the cursor.
    bool readHex4(std::uint32_t& value) {
        if (size_ - pos_ < 4) return false;
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hexValue(byte());
            if (h < 0) return false;
            // Each digit shifts in four bits: "00e9" runs through 0, 0, 0xE and 0xE9.
            value = (value << 4) | static_cast<std::uint32_t>(h);
            ++pos_;
        }
        return true;
    }

    // The escape whose backslash is at the cursor.
    bool readEscape(StringSink& sink) {
        ++pos_;
        if (atEnd()) return false;
        const char e = peek();
        ++pos_;
        char c = 0;
        switch (e) {
        case '"': c = '"'; break;
        case '\\': c = '\\'; break;
        case '/': c = '/'; break;
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        // Returns directly because it sends its own bytes to the sink, possibly several, instead
        // of the single `c` below.
        case 'u': return readUnicodeEscape(sink);
        default: return false;
        }
        sink.emit(&c, 1);
        return true;
    }

    // After "\u": one code unit, or a high surrogate followed at once by "\u" and a low one.
    bool readUnicodeEscape(StringSink& sink) {
        std::uint32_t cp = 0;
        if (!readHex4(cp)) return false;
        // A low surrogate with no high one before it stands for no character.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (size_ - pos_ < 2 || data_[pos_] != '\\' || data_[pos_ + 1] != 'u') return false;
            pos_ += 2;
            std::uint32_t low = 0;
            if (!readHex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            // Each half carries ten bits. For D83D followed by DE00 this is 0x10000 + (0x3D << 10)
            // + 0x200 = 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        char buf[4];
        // The buffer is filled while the arguments are evaluated, before emit() reads it.
        sink.emit(buf, encodeUtf8(cp, buf));
        return true;
    }

    // Length of the well-formed UTF-8 sequence at the cursor (lead byte >= 0x80), 0 if none.
    std::size_t utf8SequenceLength() const {
        const unsigned char lead = byte();
        std::size_t n = 0;
        // Four lead bytes narrow this range: E0 and F0 to refuse overlong forms, ED to refuse
        // surrogates, and F4 to refuse values above 0x10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            n = 2;
        } else if (lead == 0xE0) {
            n = 3;
            lo = 0xA0;
        } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
            n = 3;
        } else if (lead == 0xED) {
            n = 3;
            hi = 0x9F;
        } else if (lead == 0xF0) {
            n = 4;
            lo = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            n = 4;
        } else if (lead == 0xF4) {
            n = 4;
            hi = 0x8F;
        } else {
            // Stray continuation bytes 80 to BF, the leads C0 and C1, and F5 upwards cannot begin
            // a sequence.
            return 0;
        }
        // Must come before the reads through at(), which would otherwise run past the end on a
        // truncated sequence.
        if (size_ - pos_ < n) return 0;
        const auto at = [this](std::size_t i) { return static_cast<unsigned char>(data_[pos_ + i]); };
        if (at(1) < lo || at(1) > hi) return 0;
        for (std::size_t i = 2; i < n; ++i) {
            if (at(i) < 0x80 || at(i) > 0xBF) return 0;
        }
        return n;
    }

    const char* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Optional '-' and digits only, magnitude within the signed 64-bit range.
std::optional<std::int64_t> parseInt64(std::string_view raw) {
    const bool negative = !raw.empty() && raw.front() == '-';
    if (negative) raw.remove_prefix(1);
    if (raw.empty()) return std::nullopt;
    // The negative side reaches one further than the positive side.
    const std::uint64_t limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
    std::uint64_t value = 0;
    for (const char c : raw) {
        // Valid JSON numbers such as 1.0 and 1e3 end here too, since neither form is converted to
        // an integer.
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so the next line can neither pass the limit nor wrap. With
        // the positive limit and `value` at 922337203685477580, digit 7 gives a bound of
        // 922337203685477580 and passes, while digit 8 gives 922337203685477579 and is refused.
        if (value > (limit - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (!negative) return static_cast<std::int64_t>(value);
    // -(2^63) has no positive counterpart: negate in unsigned arithmetic.
    return static_cast<std::int64_t>(~value + 1);
}

std::optional<std::int64_t> readInt64(std::string_view body, std::string_view key, bool allowString) {
    JsonField f;
    // Decoding is not requested, so `raw` is parsed as it stands; a digit written as an escape
    // therefore reads as absent.
    if (!findJsonField(body, key, false, f) || f.hasEscapes) return std::nullopt;
    if (f.kind != JsonKind::Number && !(allowString && f.kind == JsonKind::String)) return std::nullopt;
    return parseInt64(f.raw);
}

}  // namespace

bool findJsonField(std::string_view body, std::string_view key, bool decode, JsonField& out) {
    try {
        // Filled locally and moved out only on success, which keeps `out` unchanged when the walk
        // fails halfway or decoding runs out of memory.
        JsonField field;
        if (!JsonScanner(body).findField(key, decode, field)) return false;
        out = std::move(field);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

std::optional<std::string> jsonString(std::string_view body, std::string_view key) {
    JsonField f;
    if (!findJsonField(body, key, true, f) || f.kind != JsonKind::String) return std::nullopt;
    // The explicit move avoids a copy, because a member of a local object is not moved implicitly
    // on return.
    return std::move(f.decoded);
}

std::optional<std::int64_t> jsonInt64(std::string_view body, std::string_view key) {
    return readInt64(body, key, true);
}

std::optional<std::int64_t> jsonNumberInt64(std::string_view body, std::string_view key) {
    return readInt64(body, key, false);
}

std::optional<bool> jsonBool(std::string_view body, std::string_view key) {
    JsonField f;
    if (!findJsonField(body, key, false, f) || f.hasEscapes) return std::nullopt;
    if (f.kind != JsonKind::Bool && f.kind != JsonKind::String) return std::nullopt;
    // `raw` excludes the quotes, so one comparison covers both the literal and the quoted
    // spelling.
    if (f.raw == "true") return true;
    if (f.raw == "false") return false;
    return std::nullopt;
}

std::vector<std::string_view> jsonObjectArray(std::string_view body, std::string_view key) {
    std::vector<std::string_view> elements;
    try {
        // Elements gathered before an error are dropped, so a caller gets the full list or an
        // empty one.
        if (!JsonScanner(body).findObjectArray(key, elements)) elements.clear();
    } catch (const std::bad_alloc&) {
        elements.clear();
    }
    return elements;
}

bool jsonHasField(std::string_view body, std::string_view key) {
    bool found = false;
    // Needs no allocation guard: no sink on this path has an `out` string, so nothing is stored.
    return JsonScanner(body).hasMember(key, found) && found;
}

bool isJsonObject(std::string_view body) {
    return JsonScanner(body).validateObject();
}

std::string jsonQuoted(std::string_view text) {
    std::string out;
    // Covers the two quotes and text without escapes; each escape makes the string longer than
    // this.
    out.reserve(text.size() + 2);
    appendJsonQuoted(out, text);
    return out;
}

void appendJsonQuoted(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char ch : text) {
        // Unsigned, so that UTF-8 bytes from 0x80 up do not fall under the `c < 0x20` test and are
        // copied.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                // Byte 0x1F gives the digits '1' and 'f' after the fixed "00".
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
            } else {
                out.push_back(ch);
            }
        }
    }
    out.push_back('"');
}

}  // namespace koc
