// Raw 2352-byte CD-ROM data sectors: sync, BCD MSF header, EDC and the
// Reed-Solomon P/Q error correction codes (ECMA-130 / CD-ROM XA).
//
// Layout of a MODE2 form 1 sector:
//   0x000 sync (00 FF x10 00)  0x00C header (min, sec, frame in BCD; mode 2)
//   0x010 subheader (file, channel, submode, coding) + copy at 0x014
//   0x018 2048 bytes of user data  0x818 EDC (little-endian)
//   0x81C 172 bytes of P parity    0x8C8 104 bytes of Q parity
// Form 2 (submode bit 5) carries 2324 data bytes at 0x018 and the EDC at 0x92C.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t kCdRawSectorSize = 2352;
constexpr size_t kCdForm1DataSize = 2048;
constexpr size_t kCdForm2DataSize = 2324;
constexpr uint32_t kCdLeadInFrames = 150; // LBA 0 is at 00:02:00
constexpr uint8_t kCdSubmodeEor = 0x01;   // end of record
constexpr uint8_t kCdSubmodeData = 0x08;
constexpr uint8_t kCdSubmodeForm2 = 0x20;
constexpr uint8_t kCdSubmodeEof = 0x80; // end of file

extern "C" {
// The CD EDC: CRC-32 with the reflected polynomial 0xD8018001, register
// starting at 0, no final inversion. Chains: pass the previous result as edc.
uint32_t cd_edc_update(uint32_t edc, const uint8_t* data, size_t len);

// Computes P (0x81C, 172 bytes) and Q (0x8C8, 104 bytes) parity from bytes
// 0x00C..0x81B of the sector as they stand. Mode 2 sectors compute it with
// the 4 header bytes taken as zero; cd_encode_mode2_form1 does that.
void cd_ecc_generate(uint8_t* sector);

uint8_t cd_to_bcd(uint8_t v);   // 0..99
uint8_t cd_from_bcd(uint8_t v); // returns 0xFF for a byte that is not BCD

// Absolute time (BCD minute, second, frame) of logical block lba, counting the
// 2-second lead-in: lba 0 is 00:02:00.
void cd_lba_to_msf_bcd(uint32_t lba, uint8_t msf[3]);
// Inverse; -1 when a byte is not BCD, second >= 60 or frame >= 75, or the
// time lies before 00:02:00.
int64_t cd_msf_bcd_to_lba(const uint8_t msf[3]);

// Fills a whole 2352-byte MODE2 form 1 sector: sync, header for lba,
// subheader (twice; form 2 bit cleared), 2048 data bytes, EDC, P and Q.
void cd_encode_mode2_form1(uint8_t* sector, uint32_t lba, const uint8_t subheader[4], const uint8_t* data);
// MODE2 form 2: 2324 data bytes and an EDC, no ECC.
void cd_encode_mode2_form2(uint8_t* sector, uint32_t lba, const uint8_t subheader[4], const uint8_t* data);
}
