// AnalogScaler curves as a document gives them ("x>y;x>y;..."): the input is the curve
// text. Checked on the way: the parsed points are strictly ordered by x and finite,
// a parse that reports success kept every non-empty piece, and the neighbours found
// for a few inputs bracket them.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "VanuCore/logics/blocks/MathBlocks.h"
#include "fuzz/FuzzKit.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    fprintf(stderr, "analogcurve: %s\n", what);
    abort();
}

u32 Pieces(const std::string& text) {
    u32 n = 0;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) n++;
        start = end + 1;
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (FuzzKit_Quiet(), true);
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    LogicsCurve curve{};
    const int rc = Logics_AnalogScaler_Parse(&curve, text.c_str());
    if (rc < 0 || rc > 2) Fail("result out of range");
    if (rc == 1 && !text.empty()) Fail("1 for a text that is not empty");
    if (rc == 0 && curve.count != Pieces(text)) Fail("success without every piece");
    for (u32 i = 0; i < curve.count; i++) {
        if (!std::isfinite(curve.points[i].x) || !std::isfinite(curve.points[i].y)) Fail("a point not finite");
        if (i > 0 && !(curve.points[i - 1].x < curve.points[i].x)) Fail("points out of order");
    }
    for (double x : {-1e300, 0.0, 0.5, 1e300, static_cast<double>(NAN)}) {
        const LogicsCurvePoint* below = nullptr;
        const LogicsCurvePoint* above = nullptr;
        Logics_AnalogScaler_GetPoints(&curve, x, &below, &above);
        if (below != nullptr && !(below->x < x)) Fail("below is not below");
        if (above != nullptr && !(above->x >= x)) Fail("above is not above");
    }
    Logics_AnalogScaler_Clear(&curve);
    return 0;
}
