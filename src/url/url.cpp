/*
 * Turns a URL string into a Url and writes its serialization. The free parse wraps Parser::parse.
 * That function trims the input, removes tabs and newlines, and replaces invalid UTF-8. It then
 * runs a byte-by-byte state machine that fills the Url's private fields directly, taking missing
 * parts from base for relative input. Only after a successful run does serialize build href_ from
 * those fields. Every getter reads the same fields. The states share one scratch buffer_ for the
 * scheme, port digits, file host and the current path segment, and each state clears it when it
 * commits the value.
 */
#include "url/url.hpp"

#include <cstring>

#include "url/encoding.hpp"
#include "url/host.hpp"

namespace orvi::url {

using namespace detail;

namespace {

// kOther must stay 0, because Url::scheme_kind_ defaults to 0 and special() and is_special treat
// every non-zero kind as special.
enum SchemeKind : std::uint8_t { kOther = 0, kHttp, kHttps, kWs, kWss, kFtp, kFile };

// Switching on the length first means each input is compared with at most two literals. The input
// must already be lowercase, so "HTTP" gives kOther; the Scheme state lowercases the bytes before
// this is called.
SchemeKind scheme_kind(std::string_view s) {
    switch (s.size()) {
    case 2:
        if (s == "ws") return kWs;
        break;
    case 3:
        if (s == "wss") return kWss;
        if (s == "ftp") return kFtp;
        break;
    case 4:
        if (s == "http") return kHttp;
        if (s == "file") return kFile;
        break;
    case 5:
        if (s == "https") return kHttps;
        break;
    default:
        break;
    }
    return kOther;
}

// 0 means the scheme has no default port.
std::uint16_t default_port(std::uint8_t kind) {
    switch (kind) {
    case kHttp: case kWs: return 80;
    case kHttps: case kWss: return 443;
    case kFtp: return 21;
    default: return 0;
    }
}

// Also accepts "|" as the second byte, as in "C|". The Path state rewrites that to ":" when it
// becomes the first segment of a file path.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// True for "c:" alone, or "c:" followed by "/", "\\", "?" or "#". "c:x" is false and is resolved
// as an ordinary relative path.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    const char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Matches "." and its percent-encoded forms "%2e" and "%2E". OR-ing with 0x20 folds 'E' to 'e'.
bool is_single_dot(std::string_view s) {
    return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e');
}

// The three sizes are ".." with zero, one or two dots percent-encoded, in either case. For example
// ".%2E", "%2e." and "%2E%2e" all match.
bool is_double_dot(std::string_view s) {
    switch (s.size()) {
    case 2: return s == "..";
    case 4:
        return (s[0] == '.' && s[1] == '%' && s[2] == '2' && (s[3] | 0x20) == 'e') ||
               (s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e' && s[3] == '.');
    case 6:
        return s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e' && s[3] == '%' && s[4] == '2' &&
               (s[5] | 0x20) == 'e';
    default: return false;
    }
}

// Only for bytes after the first one; SchemeStart has already required the first byte to be a
// letter.
bool is_scheme_byte(unsigned char c) {
    return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

// An int, so it cannot collide with any byte value 0 to 255 that at() returns.
constexpr int kEof = -1;

}  // namespace

// Used once per parse: holds the input view, the optional base, the Url being filled and the
// shared scratch buffer. It is only reachable through the static parse.
class Parser {
public:
    static std::optional<Url> parse(std::string_view input, const Url* base);

private:
    enum class State {
        SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
        RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host,
        Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
    };

    // in_ may view strings local to parse (cleaned or decoded). These live until parse returns,
    // which covers both run and serialize.
    Parser(std::string_view in, const Url* base) : in_(in), base_(base) {}
    bool run();
    void set_scheme(std::string_view s) {
        url_.scheme_.assign(s);
        url_.scheme_kind_ = scheme_kind(s);
    }
    bool special() const { return url_.scheme_kind_ != kOther; }
    void shorten_path() {
        auto& path = url_.path_;
        if (url_.scheme_kind_ == kFile && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
        if (!path.empty()) path.pop_back();
    }
    // Takes only the authority. Callers decide separately whether the path and query also come
    // from base.
    void copy_authority_from_base() {
        url_.username_ = base_->username_;
        url_.password_ = base_->password_;
        url_.host_ = base_->host_;
        url_.port_ = base_->port_;
    }
    void serialize();

    std::string_view in_;
    const Url* base_;
    Url url_;
    std::string buffer_;
};

std::optional<Url> Parser::parse(std::string_view raw, const Url* base) {
    // Leading and trailing C0 controls and spaces go; bytes >= 0x80 are never trimmed, so
    // trimming before decoding gives the same result.
    std::size_t b = 0;
    std::size_t e = raw.size();
    while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
    std::string_view in = raw.substr(b, e - b);

    // Scanning first lets the common input without tabs or newlines keep its original view and
    // skip the copy.
    bool tab_or_newline = false;
    for (char ch : in)
        if (ch == '\t' || ch == '\n' || ch == '\r') {
            tab_or_newline = true;
            break;
        }
    // cleaned and decoded are declared at this scope because in may end up viewing one of them
    // while the parser runs.
    std::string cleaned;
    if (tab_or_newline) {
        cleaned.reserve(in.size());
        for (char ch : in)
            if (ch != '\t' && ch != '\n' && ch != '\r') cleaned.push_back(ch);
        in = cleaned;
    }
    std::string decoded;
    if (!is_valid_utf8(in)) {
        // The parser works on code points: bytes that are not UTF-8 stand for U+FFFD.
        decoded.reserve(in.size() + 16);
        append_utf8_lossy(decoded, in);
        in = decoded;
    }

    Parser parser(in, base);
    // On failure nothing is serialized; partially filled fields are thrown away with the parser.
    if (!parser.run()) return std::nullopt;
    parser.serialize();
    return std::move(parser.url_);
}

// Each state either consumes c, steps p back with --p so the same byte is handled by the next
// state, or jumps p over a whole run. p = -1 restarts from the first byte. The end position n is
// visited once as kEof, so states can commit pending data there.
bool Parser::run() {
    const auto n = static_cast<std::ptrdiff_t>(in_.size());
    // Returns kEof for any position outside the input, including -1 after a restart.
    auto at = [&](std::ptrdiff_t p) -> int {
        return p >= 0 && p < n ? static_cast<unsigned char>(in_[static_cast<std::size_t>(p)]) : kEof;
    };
    // Looks at the byte after p, not at p itself.
    auto remaining_starts_with = [&](std::ptrdiff_t p, char ch) { return at(p + 1) == static_cast<unsigned char>(ch); };

    State state = State::SchemeStart;

    for (std::ptrdiff_t p = 0;; ++p) {
        const int c = at(p);
        switch (state) {
        case State::SchemeStart:
            // A first byte that is not a letter, or empty input, means there is no scheme. --p
            // hands that byte to NoScheme.
            if (c != kEof && is_ascii_alpha(static_cast<unsigned char>(c))) {
                buffer_.push_back(static_cast<char>(ascii_lower(static_cast<unsigned char>(c))));
                state = State::Scheme;
            } else {
                state = State::NoScheme;
                --p;
            }
            break;

        case State::Scheme:
            if (c != kEof && is_scheme_byte(static_cast<unsigned char>(c))) {
                // Copies the whole run of scheme bytes at once, lowercased. p = q - 1 makes the
                // loop's increment land on the first byte that is not a scheme byte.
                std::ptrdiff_t q = p;
                while (q < n && is_scheme_byte(static_cast<unsigned char>(in_[static_cast<std::size_t>(q)]))) {
                    buffer_.push_back(static_cast<char>(ascii_lower(static_cast<unsigned char>(in_[static_cast<std::size_t>(q)]))));
                    ++q;
                }
                p = q - 1;
            } else if (c == ':') {
                set_scheme(buffer_);
                buffer_.clear();
                if (url_.scheme_kind_ == kFile) {
                    state = State::File;
                } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
                    state = State::SpecialRelativeOrAuthority;
                } else if (special()) {
                    state = State::SpecialAuthoritySlashes;
                } else if (remaining_starts_with(p, '/')) {
                    state = State::PathOrAuthority;
                    ++p;
                } else {
                    // A non-special scheme with no slash after ":", such as "mailto:a@b", takes
                    // the rest as an opaque path.
                    url_.opaque_ = true;
                    state = State::OpaquePath;
                }
            } else {
                // No ":" ended the run, so what looked like a scheme is relative text, as in
                // "a/b". Parsing restarts at position 0 in NoScheme.
                buffer_.clear();
                state = State::NoScheme;
                p = -1;
            }
            break;

        case State::NoScheme:
            // Fails when there is no base, or when the base has an opaque path and the input does
            // not start with "#". "#x" against "mailto:a" keeps base's scheme, path and query and
            // only sets the fragment.
            if (!base_ || (base_->opaque_ && c != '#')) return false;
            if (base_->opaque_ && c == '#') {
                url_.scheme_ = base_->scheme_;
                url_.scheme_kind_ = base_->scheme_kind_;
                url_.opaque_ = true;
                url_.opaque_path_ = base_->opaque_path_;
                url_.query_ = base_->query_;
                url_.fragment_.emplace();
                state = State::Fragment;
            } else if (base_->scheme_kind_ != kFile) {
                state = State::Relative;
                --p;
            } else {
                state = State::File;
                --p;
            }
            break;

        case State::SpecialRelativeOrAuthority:
            // After a same-scheme special scheme, "//" starts a new authority; anything else is
            // resolved against base's path.
            if (c == '/' && remaining_starts_with(p, '/')) {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++p;
            } else {
                state = State::Relative;
                --p;
            }
            break;

        case State::PathOrAuthority:
            if (c == '/') {
                state = State::Authority;
            } else {
                state = State::Path;
                --p;
            }
            break;

        case State::Relative:
            url_.scheme_ = base_->scheme_;
            url_.scheme_kind_ = base_->scheme_kind_;
            if (c == '/') {
                state = State::RelativeSlash;
            } else if (special() && c == '\\') {
                state = State::RelativeSlash;
            } else {
                copy_authority_from_base();
                url_.path_ = base_->path_;
                url_.query_ = base_->query_;
                if (c == '?') {
                    url_.query_.emplace();
                    state = State::Query;
                } else if (c == '#') {
                    url_.fragment_.emplace();
                    state = State::Fragment;
                } else if (c != kEof) {
                    url_.query_.reset();
                    shorten_path();
                    state = State::Path;
                    --p;
                }
            }
            break;

        case State::RelativeSlash:
            // For special schemes "\\" counts as "/". One slash followed by other text keeps
            // base's authority but starts the path from the root.
            if (special() && (c == '/' || c == '\\')) {
                state = State::SpecialAuthorityIgnoreSlashes;
            } else if (c == '/') {
                state = State::Authority;
            } else {
                copy_authority_from_base();
                state = State::Path;
                --p;
            }
            break;

        case State::SpecialAuthoritySlashes:
            // Works with or without "//": "http:example.com" goes straight into the authority. The
            // next state also skips any extra slashes or backslashes.
            if (c == '/' && remaining_starts_with(p, '/')) {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++p;
            } else {
                state = State::SpecialAuthorityIgnoreSlashes;
                --p;
            }
            break;

        case State::SpecialAuthorityIgnoreSlashes:
            if (c != '/' && c != '\\') {
                state = State::Authority;
                --p;
            }
            break;

        case State::Authority: {
            // The authority runs to the first "/", "?", "#" (or "\\" when special). Its
            // last "@" ends the credentials; earlier ones belong to them (encoded as
            // "%40", as the userinfo set does anyway), and the first ":" in them starts
            // the password.
            const bool sp = special();
            // Scans the whole authority once to find its end and its last "@" before anything is
            // committed.
            std::ptrdiff_t end = p;
            std::ptrdiff_t last_at = -1;
            while (end < n) {
                const char ch = in_[static_cast<std::size_t>(end)];
                if (ch == '/' || ch == '?' || ch == '#' || (sp && ch == '\\')) break;
                if (ch == '@') last_at = end;
                ++end;
            }
            if (last_at >= 0) {
                const auto userinfo = in_.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(last_at - p));
                // The username is the text before the first ":" and the password everything after
                // it. For "a:b:c@h" that is "a" and "b:c", each encoded with the userinfo set.
                const auto colon = userinfo.find(':');
                append_encoded(url_.username_, userinfo.substr(0, colon), kUserinfo);
                if (colon != std::string_view::npos) append_encoded(url_.password_, userinfo.substr(colon + 1), kUserinfo);
                if (last_at + 1 == end) return false;  // credentials without a host
                p = last_at;  // the loop's increment lands on the host
            } else {
                // With no "@", the Host state starts at this same byte.
                --p;
            }
            state = State::Host;
            break;
        }

        case State::Host: {
            // The host runs to a ":" outside brackets or to the end of the authority.
            const bool sp = special();
            std::ptrdiff_t end = p;
            // Tracks brackets so that the colons of an IPv6 literal such as "[::1]" do not end the
            // host.
            bool brackets = false;
            while (end < n) {
                const char ch = in_[static_cast<std::size_t>(end)];
                if ((ch == ':' && !brackets) || ch == '/' || ch == '?' || ch == '#' || (sp && ch == '\\')) break;
                if (ch == '[') brackets = true;
                if (ch == ']') brackets = false;
                ++end;
            }
            const auto text = in_.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(end - p));
            if (text.empty() && (sp || at(end) == ':')) return false;
            std::string host;
            // The second argument is true only for non-special schemes.
            if (!parse_host(text, !sp, host)) return false;
            url_.host_ = std::move(host);
            // p = end makes the loop step past ":" into the digits. p = end - 1 lets PathStart see
            // the delimiter itself.
            if (at(end) == ':') {
                state = State::Port;
                p = end;
            } else {
                state = State::PathStart;
                p = end - 1;
            }
            break;
        }

        // Digits collect in buffer_. A port such as ":" followed by "/" leaves the buffer empty
        // and sets no port.
        case State::Port:
            if (c != kEof && is_ascii_digit(static_cast<unsigned char>(c))) {
                buffer_.push_back(static_cast<char>(c));
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                if (!buffer_.empty()) {
                    std::uint32_t port = 0;
                    for (char d : buffer_) {
                        port = port * 10 + static_cast<std::uint32_t>(d - '0');
                        // Checking after each digit keeps the value small: "65536" fails on its
                        // last digit, and leading zeros as in "0080" still give 80.
                        if (port > 65535) return false;
                    }
                    if (port == default_port(url_.scheme_kind_) && default_port(url_.scheme_kind_) != 0)
                        url_.port_.reset();
                    else
                        url_.port_ = static_cast<std::uint16_t>(port);
                    buffer_.clear();
                }
                state = State::PathStart;
                --p;
            } else {
                // Any other byte, such as a letter in "h:8a", fails the parse.
                return false;
            }
            break;

        // A file URL always has a host; it starts empty rather than null.
        case State::File:
            set_scheme("file");
            url_.host_.emplace();
            if (c == '/' || c == '\\') {
                state = State::FileSlash;
            } else if (base_ && base_->scheme_kind_ == kFile) {
                url_.host_ = base_->host_;
                url_.path_ = base_->path_;
                url_.query_ = base_->query_;
                if (c == '?') {
                    url_.query_.emplace();
                    state = State::Query;
                } else if (c == '#') {
                    url_.fragment_.emplace();
                    state = State::Fragment;
                } else if (c != kEof) {
                    url_.query_.reset();
                    if (!starts_with_windows_drive_letter(in_.substr(static_cast<std::size_t>(p))))
                        shorten_path();
                    else
                        url_.path_.clear();
                    state = State::Path;
                    --p;
                }
            } else {
                state = State::Path;
                --p;
            }
            break;

        case State::FileSlash:
            if (c == '/' || c == '\\') {
                state = State::FileHost;
            } else {
                if (base_ && base_->scheme_kind_ == kFile) {
                    url_.host_ = base_->host_;
                    if (!starts_with_windows_drive_letter(in_.substr(static_cast<std::size_t>(p))) &&
                        !base_->path_.empty() && is_normalized_windows_drive_letter(base_->path_[0]))
                        url_.path_.push_back(base_->path_[0]);
                }
                state = State::Path;
                --p;
            }
            break;

        case State::FileHost:
            // buffer_ collects the host up to a delimiter. --p lets the next state handle that
            // delimiter.
            if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                --p;
                if (is_windows_drive_letter(buffer_)) {
                    // The buffer is kept: the path state takes it as the first segment.
                    state = State::Path;
                } else if (buffer_.empty()) {
                    url_.host_.emplace();
                    state = State::PathStart;
                } else {
                    std::string host;
                    if (!parse_host(buffer_, !special(), host)) return false;
                    if (host == "localhost") host.clear();
                    url_.host_ = std::move(host);
                    buffer_.clear();
                    state = State::PathStart;
                }
            } else {
                buffer_.push_back(static_cast<char>(c));
            }
            break;

        case State::PathStart:
            // In special schemes a leading slash or backslash is consumed here; otherwise Path
            // would record an empty first segment. In non-special ones, "?" or "#" right after the
            // host leave the path empty.
            if (special()) {
                state = State::Path;
                if (c != '/' && c != '\\') --p;
            } else if (c == '?') {
                url_.query_.emplace();
                state = State::Query;
            } else if (c == '#') {
                url_.fragment_.emplace();
                state = State::Fragment;
            } else if (c != kEof) {
                state = State::Path;
                if (c != '/') --p;
            }
            break;

        case State::Path: {
            // Commits buffer_ as a segment at each delimiter. ".." pops and "." is skipped. When
            // either is the last segment, an empty segment is added so that "/a/b/.." gives "/a/"
            // with a trailing slash.
            const bool slash = c == '/' || (special() && c == '\\');
            if (c == kEof || slash || c == '?' || c == '#') {
                if (is_double_dot(buffer_)) {
                    shorten_path();
                    if (!slash) url_.path_.emplace_back();
                } else if (is_single_dot(buffer_) && !slash) {
                    url_.path_.emplace_back();
                } else if (!is_single_dot(buffer_)) {
                    // Only the first segment of a file path is treated as a drive, so "C|" becomes
                    // "C:" there but stays "C|" deeper in the path.
                    if (url_.scheme_kind_ == kFile && url_.path_.empty() && is_windows_drive_letter(buffer_))
                        buffer_[1] = ':';
                    url_.path_.push_back(buffer_);
                }
                buffer_.clear();
                if (c == '?') {
                    url_.query_.emplace();
                    state = State::Query;
                } else if (c == '#') {
                    url_.fragment_.emplace();
                    state = State::Fragment;
                }
            } else {
                // Take the whole run up to the next delimiter at once.
                std::ptrdiff_t q = p;
                const bool sp = special();
                while (q < n) {
                    const char ch = in_[static_cast<std::size_t>(q)];
                    if (ch == '/' || ch == '?' || ch == '#' || (sp && ch == '\\')) break;
                    ++q;
                }
                // The run is encoded in a single call. p = q - 1 leaves the delimiter for the next
                // iteration.
                append_encoded(buffer_, in_.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(q - p)), kPath);
                p = q - 1;
            }
            break;
        }

        case State::OpaquePath:
            if (c == '?') {
                url_.query_.emplace();
                state = State::Query;
            } else if (c == '#') {
                url_.fragment_.emplace();
                state = State::Fragment;
            } else if (c != kEof) {
                std::ptrdiff_t q = p;
                while (q < n && in_[static_cast<std::size_t>(q)] != '?' && in_[static_cast<std::size_t>(q)] != '#') ++q;
                const auto run = in_.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(q - p));
                // A space right before the query or fragment is encoded, so that it cannot
                // end up trailing (and trimmed) should those be removed.
                if (q < n && run.back() == ' ') {
                    append_encoded(url_.opaque_path_, run.substr(0, run.size() - 1), kC0Control);
                    url_.opaque_path_ += "%20";
                } else {
                    append_encoded(url_.opaque_path_, run, kC0Control);
                }
                p = q - 1;
            }
            break;

        case State::Query:
            if (c != kEof) {
                const auto rest = in_.substr(static_cast<std::size_t>(p));
                const auto hash = rest.find('#');
                const auto run = rest.substr(0, hash);
                // Encodes everything up to "#" in one call, with a different set for special
                // schemes. p then points at "#", and the loop's increment skips it, so "?a#b"
                // gives query "a" and fragment "b".
                append_encoded(*url_.query_, run, special() ? kSpecialQuery : kQuery);
                p += static_cast<std::ptrdiff_t>(run.size());
                if (hash != std::string_view::npos) {
                    url_.fragment_.emplace();
                    state = State::Fragment;
                } else {
                    p = n - 1;  // the loop's increment lands on EOF
                }
            }
            break;

        case State::Fragment:
            if (c != kEof) {
                // The fragment always runs to the end of the input.
                append_encoded(*url_.fragment_, in_.substr(static_cast<std::size_t>(p)), kFragment);
                p = n - 1;
            }
            break;
        }
        // Ends after kEof has been handled at p == n. A state that stepped back with --p gets
        // another pass over EOF instead.
        if (p >= n) break;
    }
    return true;
}

// Reserves an upper bound first so href_ is allocated once. The 2 + 2 + 6 cover "//", ":" and "@",
// and ":65535", and the later 2 covers the "/." prefix.
void Parser::serialize() {
    Url& u = url_;
    std::size_t size = u.scheme_.size() + 1;
    if (u.host_) size += 2 + u.username_.size() + u.password_.size() + 2 + u.host_->size() + 6;
    if (u.opaque_)
        size += u.opaque_path_.size();
    else
        for (const auto& s : u.path_) size += s.size() + 1;
    size += 2;
    if (u.query_) size += u.query_->size() + 1;
    if (u.fragment_) size += u.fragment_->size() + 1;

    std::string& out = u.href_;
    out.clear();
    out.reserve(size);
    out += u.scheme_;
    out.push_back(':');
    if (u.host_) {
        out += "//";
        // Credentials are written only when one of them is non-empty; the ":" appears only with a
        // password.
        if (!u.username_.empty() || !u.password_.empty()) {
            out += u.username_;
            if (!u.password_.empty()) {
                out.push_back(':');
                out += u.password_;
            }
            out.push_back('@');
        }
        out += *u.host_;
        if (u.port_) {
            out.push_back(':');
            out += std::to_string(*u.port_);
        }
    }
    if (u.opaque_) {
        out += u.opaque_path_;
    } else {
        // Without a host, a path starting with an empty segment would read as "//host".
        if (!u.host_ && u.path_.size() > 1 && u.path_[0].empty()) out += "/.";
        for (const auto& s : u.path_) {
            out.push_back('/');
            out += s;
        }
    }
    if (u.query_) {
        out.push_back('?');
        out += *u.query_;
    }
    if (u.fragment_) {
        out.push_back('#');
        out += *u.fragment_;
    }
}

// base may be null, which the parser treats as having no base.
std::optional<Url> parse(std::string_view input, const Url* base) {
    try {
        return Parser::parse(input, base);
    } catch (...) {
        // Only allocation can throw here; a parse that cannot finish has no result.
        return std::nullopt;
    }
}

// ---- getters ----------------------------------------------------------------------------

const std::string& Url::href() const { return href_; }
std::string_view Url::scheme() const { return scheme_; }
std::string Url::protocol() const { return scheme_ + ":"; }
std::string_view Url::username() const { return username_; }
std::string_view Url::password() const { return password_; }
bool Url::has_host() const { return host_.has_value(); }

std::string Url::host() const {
    if (!host_) return {};
    if (!port_) return *host_;
    return *host_ + ":" + std::to_string(*port_);
}

std::string_view Url::hostname() const {
    if (!host_) return {};
    return *host_;
}

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }
std::optional<std::uint16_t> Url::port_number() const { return port_; }

// Rebuilds the string from the segments on each call. An empty segment list gives "".
std::string Url::pathname() const {
    if (opaque_) return opaque_path_;
    std::string out;
    std::size_t size = 0;
    for (const auto& s : path_) size += s.size() + 1;
    out.reserve(size);
    for (const auto& s : path_) {
        out.push_back('/');
        out += s;
    }
    return out;
}

// Both a null query and an empty one give "". Only query() tells them apart.
std::string Url::search() const {
    if (!query_ || query_->empty()) return {};
    return "?" + *query_;
}

std::string Url::hash() const {
    if (!fragment_ || fragment_->empty()) return {};
    return "#" + *fragment_;
}

// The view points into this Url and is valid only while the Url exists unchanged.
std::optional<std::string_view> Url::query() const {
    if (!query_) return std::nullopt;
    return std::string_view(*query_);
}

std::optional<std::string_view> Url::fragment() const {
    if (!fragment_) return std::nullopt;
    return std::string_view(*fragment_);
}

bool Url::has_opaque_path() const { return opaque_; }
const std::vector<std::string>& Url::path_segments() const { return path_; }
bool Url::is_special() const { return scheme_kind_ != kOther; }

}  // namespace orvi::url
