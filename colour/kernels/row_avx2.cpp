// Placeholder: the scalar routine until the vector version lands.
#include "colour/row_kernels.h"
#include "colour/pixel_convert.h"
namespace kestrune {
void ConvertRowAvx2(YcPixel* row, std::int32_t width, const LevelTable& levels, const KernelTables&) { ConvertRowScalar(row, width, levels); }
}
