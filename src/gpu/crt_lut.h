// CRT colour table: maps each 15-bit console colour to sRGB (or Display P3)
// bytes through a model of a television's phosphors, gamma and black level.
#pragma once
#include <cstdint>

extern "C" {
enum { PSX_SCREEN_RAW = 0, PSX_SCREEN_CRT = 1, PSX_SCREEN_COMPOSITE = 2, PSX_SCREEN_TRINITRON = 3 };

// 32768 entries of red, green, blue bytes, then the identity flag (98305 bytes).
struct CrtColorLut {
  uint8_t rgb[32768 * 3];
  uint8_t identity;
};

struct CrtLutParams {
  int32_t mode;       // PSX_SCREEN_*
  double strength;    // negative: the model's default
  int32_t primaries;  // 1 Display P3, otherwise sRGB
};

int psx_gpu_crt_mode_parse(const char* text, int32_t* mode);
CrtColorLut* psx_gpu_crt_lut_build(const CrtLutParams* params);
void psx_gpu_crt_lut_free(CrtColorLut* table);
int psx_gpu_crt_lut_is_identity(const CrtColorLut* table);
void psx_gpu_crt_lut_lookup(const CrtColorLut* table, uint16_t color, uint8_t* r, uint8_t* g,
                            uint8_t* b);
}
