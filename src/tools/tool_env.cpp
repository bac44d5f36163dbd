/*
 * Prepares the environment that tool child processes run in. The CA bundle's PEM text is built
 * once from the embedded DER certificates, and write_ca_bundle stores it as cacert.pem only when
 * the file differs. PATH lists are split and rejoined by each platform's rules so the tools folder
 * comes first. tool_command edits a copy of an environment vector, setting PATH and, unless
 * present, SSL_CERT_FILE; it only names tools.dir/cacert.pem, and write_ca_bundle is what puts the
 * bundle there.
 */
#include "tools/tool_env.hpp"

#include "tools/files.hpp"
#include "tools/root_certificates.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <memory>

namespace orvi::tools {

namespace fs = std::filesystem;

const std::string& ca_bundle_text() {
    // The certificates are fixed at build time, so the text is built once per process.
    static const std::string text = [] {
        // A memory BIO collects the PEM output; the unique_ptr frees it once the text has been
        // copied out.
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        if (!bio) std::abort();
        for (const auto& der : ROOT_CERTIFICATES) {
            // With an empty header text this writes one plain CERTIFICATE block per certificate,
            // in ROOT_CERTIFICATES order.
            if (PEM_write_bio(bio.get(), "CERTIFICATE", "", der.data(),
                              static_cast<long>(der.size())) <= 0)
                std::abort();  // out of memory: nothing sensible to write
        }
        char* data = nullptr;
        // data points into the BIO's own buffer, so the bytes are copied into the string before
        // bio is freed at the end of the lambda.
        long len = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(len));
    }();
    return text;
}

std::expected<void, std::string> write_ca_bundle(const fs::path& tools_dir) {
    const std::string& bundle = ca_bundle_text();
    const fs::path path = tools_dir / "cacert.pem";
    // Rewriting only on a difference keeps the file's mtime for tools that are reading it.
    if (auto current = read_whole_file(path); current && *current == bundle) return {};
    return write_whole_file(path, bundle);
}

std::vector<std::string> split_paths_windows(std::string_view list) {
    // Starts with one empty entry, so "" gives {""} and "a;;b" gives "a", "", "b"; quotes only
    // toggle, so "\"c;d\";e" gives "c;d", "e".
    std::vector<std::string> entries(1);
    bool quoted = false;
    for (char c : list) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            entries.emplace_back();
        } else {
            entries.back().push_back(c);
        }
    }
    return entries;
}

std::optional<std::string> join_paths_windows(const std::vector<std::string>& entries) {
    std::string joined;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string& e = entries[i];
        // An entry holding a quote cannot be written so that splitting gives it back.
        if (e.find('"') != std::string::npos) return std::nullopt;
        if (i > 0) joined.push_back(';');
        if (e.find(';') != std::string::npos) {
            // Example: {"c;d", "e"} joins to "\"c;d\";e", which split_paths_windows turns back
            // into the same two entries.
            joined += '"' + e + '"';
        } else {
            joined += e;
        }
    }
    return joined;
}

std::vector<std::string> split_paths_linux(std::string_view list) {
    std::vector<std::string> entries;
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = list.find(':', start);
        // When colon is npos, substr clamps the count and takes the rest; so "a::b" gives "a", "",
        // "b" and a trailing colon gives an empty last entry.
        entries.emplace_back(list.substr(start, colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return entries;
}

std::optional<std::string> join_paths_linux(const std::vector<std::string>& entries) {
    std::string joined;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // One entry holding ":" fails the whole join, and PATH is then left as inherited.
        if (entries[i].find(':') != std::string::npos) return std::nullopt;
        if (i > 0) joined.push_back(':');
        joined += entries[i];
    }
    return joined;
}

std::optional<std::string> tool_search_path_windows(std::string_view tools_dir,
                                                    std::optional<std::string_view> path) {
    std::vector<std::string> entries{std::string(tools_dir)};
    if (path) {
        auto rest = split_paths_windows(*path);
        entries.insert(entries.end(), rest.begin(), rest.end());
    } else {
        // This empty entry makes the join end in ";", as in "dir;".
        entries.emplace_back();
    }
    return join_paths_windows(entries);
}

std::optional<std::string> tool_search_path_linux(std::string_view tools_dir,
                                                  std::optional<std::string_view> path) {
    std::vector<std::string> entries{std::string(tools_dir)};
    if (path) {
        auto rest = split_paths_linux(*path);
        entries.insert(entries.end(), rest.begin(), rest.end());
    }
    return join_paths_linux(entries);
}

namespace {

// Whether the entry is NAME=...; Windows compares names without regard to case.
bool names(std::string_view entry, std::string_view name) {
    // The entry must be longer than the name with "=" right after it, so "PATH" and "PATHX=1" do
    // not match while "PATH=" matches with an empty value.
    if (entry.size() <= name.size() || entry[name.size()] != '=') return false;
#ifdef _WIN32
    for (std::size_t i = 0; i < name.size(); ++i) {
        // ASCII-only case folding: "Path=x" matches "PATH".
        auto upper = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
        if (upper(entry[i]) != upper(name[i])) return false;
    }
    return true;
#else
    return entry.substr(0, name.size()) == name;
#endif
}

// The value of the first NAME=... entry, as getenv would see it.
std::optional<std::string_view> env_value(const std::vector<std::string>& env,
                                          std::string_view name) {
    for (const auto& e : env) {
        // The value starts after "NAME="; the first match wins.
        if (names(e, name)) return std::string_view(e).substr(name.size() + 1);
    }
    return std::nullopt;
}

void set_env(std::vector<std::string>& env, std::string_view name, const std::string& value) {
    std::string entry = std::string(name) + "=" + value;
    bool set = false;
    // The first matching entry is replaced in place and later matches are erased; on Windows
    // {"Path=a", "PATH=b"} becomes {"PATH=new"}, spelled with the name as passed in.
    for (auto it = env.begin(); it != env.end();) {
        if (names(*it, name)) {
            if (set) {
                // One entry only, so every reader in the child sees the same value.
                it = env.erase(it);
                continue;
            }
            *it = entry;
            set = true;
        }
        ++it;
    }
    // No match: the entry is added at the end.
    if (!set) env.push_back(std::move(entry));
}

}  // namespace

runtime::Command tool_command(const fs::path& program, const ToolSet& tools,
                              const std::vector<std::string>& environment) {
    runtime::Command command;
    command.program = program;
    // A copy, so the caller's vector is left untouched.
    std::vector<std::string> env = environment;

#ifdef _WIN32
    auto search_path = tool_search_path_windows(tools.dir.string(), env_value(env, "PATH"));
#else
    auto search_path = tool_search_path_linux(tools.dir.string(), env_value(env, "PATH"));
#endif
    // When the join fails, PATH keeps the value from the given environment.
    if (search_path) set_env(env, "PATH", *search_path);

    // A bundle the user chose wins, even one that does not exist.
    if (!env_value(env, "SSL_CERT_FILE"))
        set_env(env, "SSL_CERT_FILE", (tools.dir / "cacert.pem").string());

    command.environment = std::move(env);
    // Callers that need output set piped themselves, as the probe does.
    command.out = runtime::Stdio::null;
    command.err = runtime::Stdio::null;
    return command;
}

runtime::Command tool_command(const fs::path& program, const ToolSet& tools) {
    // Reads the current process environment each call.
    return tool_command(program, tools, runtime::current_environment());
}

}  // namespace orvi::tools
