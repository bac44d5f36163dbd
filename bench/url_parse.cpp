// URL parsing throughput over the web-platform-tests inputs (each with its base), with
// libcurl's URL API on the same inputs as the reference run. libcurl follows RFC 3986
// rather than the WHATWG rules, so the ratio says "same order of work", not "same result".
#include "url/url.hpp"

#include <curl/curl.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One test input, plus its base only when the entry carries a string base; a missing or non-string
// base leaves it empty.
struct Case {
    std::string input;
    std::optional<std::string> base;
};

// A missing file, malformed JSON or a top level that is not an array yields no cases, which main
// reports as an error; array items that are not objects are skipped.
std::vector<Case> load_cases() {
    std::ifstream f(std::string(ORVI_SHARED_DIR) + "/testdata/url/urltestdata.json", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    boost::json::error_code ec;
    const auto v = boost::json::parse(ss.str(), ec);
    std::vector<Case> cases;
    if (ec || !v.is_array()) return cases;
    for (const auto& e : v.as_array()) {
        if (!e.is_object()) continue;
        const auto& o = e.as_object();
        Case c;
        c.input = std::string(o.at("input").as_string());
        if (const auto* b = o.if_contains("base"); b && b->is_string()) c.base = std::string(b->as_string());
        cases.push_back(std::move(c));
    }
    return cases;
}

// Runs body(round) for at least min_seconds; returns items per second for the best of
// three such runs.
double per_second(std::size_t items_per_round, const std::function<std::size_t()>& round, double min_seconds) {
    // Each of three repetitions calls round until min_seconds have passed, then divides rounds
    // times items by the elapsed time, e.g. 300 rounds of 600 items in 1.2 s gives 150,000 per
    // second; the best repetition is kept.
    double best = 0;
    for (int rep = 0; rep < 3; ++rep) {
        std::size_t rounds = 0;
        std::size_t sink = 0;
        const auto start = std::chrono::steady_clock::now();
        double elapsed = 0;
        do {
            sink += round();
            ++rounds;
            elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        } while (elapsed < min_seconds);
        // sink sums the counts from round so the results are used; a zero total means no input
        // parsed at all.
        if (sink == 0) std::printf("(no input parsed)\n");
        best = std::max(best, static_cast<double>(rounds * items_per_round) / elapsed);
    }
    return best;
}

}  // namespace

int main() {
    const auto cases = load_cases();
    if (cases.empty()) {
        std::fprintf(stderr, "url_parse: test data not found under %s\n", ORVI_SHARED_DIR);
        return 1;
    }

    // Bases are parsed once up front, as a caller resolving many links against one page would.
    std::vector<std::optional<orvi::url::Url>> bases;
    bases.reserve(cases.size());
    // A base that fails to parse is stored as empty, the same as an absent one.
    for (const auto& c : cases) bases.push_back(c.base ? orvi::url::parse(*c.base) : std::nullopt);

    const auto ours = [&]() -> std::size_t {
        std::size_t ok = 0;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const auto& base = bases[i];
            // Such cases are skipped rather than parsed without a base; only parses with a
            // non-empty href are counted.
            if (cases[i].base && !base) continue;
            if (const auto u = orvi::url::parse(cases[i].input, base ? &*base : nullptr)) ok += u->href().size() != 0;
        }
        return ok;
    };

    curl_global_init(CURL_GLOBAL_DEFAULT);
    // One curl base handle per case, null where there is no base or curl rejects it;
    // CURLU_NON_SUPPORT_SCHEME lets curl accept schemes it does not itself support.
    std::vector<CURLU*> curl_bases(cases.size(), nullptr);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (!cases[i].base) continue;
        CURLU* h = curl_url();
        if (curl_url_set(h, CURLUPART_URL, cases[i].base->c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK)
            curl_bases[i] = h;
        else
            curl_url_cleanup(h);
    }
    const auto reference = [&]() -> std::size_t {
        std::size_t ok = 0;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            if (cases[i].base && !curl_bases[i]) continue;
            // Duplicating the base handle makes curl resolve the input against that base; each
            // case gets its own handle, freed at the end of the iteration.
            CURLU* h = curl_bases[i] ? curl_url_dup(curl_bases[i]) : curl_url();
            if (curl_url_set(h, CURLUPART_URL, cases[i].input.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
                char* out = nullptr;
                // A case counts only if curl can also serialize it back to a full URL; curl_free
                // accepts the null left by a failed get.
                if (curl_url_get(h, CURLUPART_URL, &out, 0) == CURLUE_OK) ++ok;
                curl_free(out);
            }
            curl_url_cleanup(h);
        }
        return ok;
    };

    const double min_seconds = 1.0;
    const double ours_rate = per_second(cases.size(), ours, min_seconds);
    const double ref_rate = per_second(cases.size(), reference, min_seconds);
    // The base handles are freed only after both timings, because the reference lambda reads them.
    for (auto* h : curl_bases)
        if (h) curl_url_cleanup(h);
    curl_global_cleanup();

    std::printf("url_parse: %zu inputs per round (with bases)\n", cases.size());
    std::printf("url_parse: orvi::url::parse    %12.0f URLs/s\n", ours_rate);
    std::printf("url_parse: libcurl curl_url    %12.0f URLs/s (reference)\n", ref_rate);
    // A value above 1 means orvi::url::parse handled more inputs per second than libcurl.
    std::printf("url_parse: ratio orvi/reference %.2f\n", ours_rate / ref_rate);
    return 0;
}
