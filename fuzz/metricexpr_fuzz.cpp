// Metric expressions. Input: the expression text, then up to 16 source ids, each
// ended by a NUL. What parses is evaluated over two sets of statistics (every
// record valid, every record empty) and checked on the way: a tree exists only for
// texts within the length limit, it is evaluable over fully valid records, and an
// empty record leaves only number and count trees evaluable.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "VanuCore/data/MetricsExpression.h"
#include "fuzz/FuzzKit.h"

namespace {

constexpr size_t kMaxSources = 16;

// Whether the tree reads only numbers and counts.
bool onlyNumbersAndCounts(const MetricsExpression* e) {
    if (e == nullptr) return true;
    if (e->kind == MetricsExpression_SOURCE) return e->function == MetricsExpression_COUNT;
    return onlyNumbersAndCounts(e->left) && onlyNumbersAndCounts(e->right);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzKit_Quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return -1;
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> parts;
    size_t at = 0;
    while (parts.size() <= kMaxSources) {
        const size_t nul = input.find('\0', at);
        parts.push_back(input.substr(at, nul == std::string::npos ? std::string::npos : nul - at));
        if (nul == std::string::npos) break;
        at = nul + 1;
    }
    const std::string& text = parts[0];
    std::vector<const char*> ids;
    for (size_t i = 1; i < parts.size(); i++) ids.push_back(parts[i].c_str());

    MetricsExpression* tree = MetricsExpression_Parse(text.c_str(), ids.data(), static_cast<i32>(ids.size()));
    if (tree == nullptr) return 0;
    if (text.size() > MetricsExpression_MaxTextLength) abort();

    std::vector<MetricsSourceStats> valid(ids.size() + 1);
    std::vector<MetricsSourceStats> empty(ids.size() + 1);
    for (size_t i = 0; i < valid.size(); i++) {
        const float v = static_cast<float>(i) - 1.5f;
        valid[i] = {v, v, v, v, v, v, v, static_cast<i32>(i), 1, 1};
        empty[i] = MetricsSourceStats{};
    }
    const i32 count = static_cast<i32>(ids.size());
    MetricsExpression_Evaluate(tree, valid.data(), count);
    MetricsExpression_Evaluate(tree, empty.data(), count);
    if (MetricsExpression_CanEvaluate(tree, valid.data(), count) != 1) abort();
    if (MetricsExpression_CanEvaluate(tree, empty.data(), count) != (onlyNumbersAndCounts(tree) ? 1 : 0)) abort();
    MetricsExpression_Dispose(tree);
    return 0;
}
