// CHD v5 hunk codecs.
//
// Generic codecs work on a whole hunk: zlib (raw deflate), lzma (raw LZMA1,
// lc=3 lp=0 pb=2, no end marker), huff (8-bit canonical Huffman with an
// encoded tree), flac (stereo 16-bit, first byte 'L' or 'B' gives the sample
// byte order), zstd. The CD codecs split a hunk of 2448-byte frames into the
// 2352-byte sectors and the 96-byte subcodes, each compressed separately:
//   cdzl/cdlz/cdzs: [ECC bitmap: one bit per frame][base length: 2 bytes, 3
//   when the hunk is 64 KiB or more][base stream][subcode stream]. A set bit
//   means the sync pattern and the P/Q parity were stripped and are rebuilt.
//   cdfl: [FLAC of the sectors as big-endian stereo samples][raw deflate of
//   the subcodes].
#include "cdrom/chd_codecs.h"

#include "util/cd_sector.h"

#include <FLAC/stream_decoder.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <vector>

namespace {

// Each frame in an output hunk is one sector followed directly by its subcode, so this must stay
// the sum of the two sizes below: 2352 + 96 = 2448.
constexpr uint32_t kFrameBytes = 2448;
constexpr uint32_t kSectorBytes = 2352;
constexpr uint32_t kSubcodeBytes = 96;

// ---------------------------------------------------------------- zlib
class ZlibCodec : public ChdCodec {
public:
    ZlibCodec() {
        std::memset(&z_, 0, sizeof z_);
        // Negative window bits select raw deflate, so inflate expects no zlib header and checks no
        // trailing checksum. The state is set up once here and reused for each hunk.
        ok_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK;
    }
    ~ZlibCodec() override {
        // Only a stream that was initialised successfully is released.
        if (ok_) inflateEnd(&z_);
    }
    bool decompress(const uint8_t* src, uint32_t src_len, uint8_t* dst, uint32_t dst_len) override {
        // The reset drops what the previous hunk left behind, including a failed one, and sets
        // total_out back to zero, which the length test at the end relies on.
        if (!ok_ || inflateReset(&z_) != Z_OK) return false;
        z_.next_in = const_cast<Bytef*>(src);
        z_.avail_in = src_len;
        z_.next_out = dst;
        z_.avail_out = dst_len;
        int r = inflate(&z_, Z_FINISH);
        // Z_OK and Z_BUF_ERROR are let through because inflate can fill dst without having
        // processed the end-of-stream code. Input that stops too early also gives Z_BUF_ERROR, and
        // is caught by the total_out comparison instead.
        if (r != Z_STREAM_END && r != Z_OK && r != Z_BUF_ERROR) return false;
        return z_.total_out == dst_len;
    }

private:
    z_stream z_;
    bool ok_ = false;
};

// ---------------------------------------------------------------- lzma
class LzmaCodec : public ChdCodec {
public:
    // lzma_end accepts a stream that still holds only LZMA_STREAM_INIT, so an instance that never
    // decoded anything can be destroyed too.
    ~LzmaCodec() override { lzma_end(&s_); }
    bool decompress(const uint8_t* src, uint32_t src_len, uint8_t* dst, uint32_t dst_len) override {
        lzma_options_lzma opt;
        // The preset fills in the fields that are not set below; lzma_lzma_preset returns true on
        // failure. Raw streams carry no properties, so lc, lp and pb must match the encoder
        // exactly.
        if (lzma_lzma_preset(&opt, 9)) return false;
        opt.lc = 3;
        opt.lp = 0;
        opt.pb = 2;
        // The encoder's window never exceeds the hunk; any dictionary at
        // least that large decodes the stream.
        opt.dict_size = dst_len < 4096 ? 4096 : dst_len;
        // The filter chain must end with an LZMA_VLI_UNKNOWN entry, which is how liblzma finds its
        // length.
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
        // Re-initialising the same stream reuses its allocations.
        if (lzma_raw_decoder(&s_, filters) != LZMA_OK) return false;
        s_.next_in = src;
        s_.avail_in = src_len;
        s_.next_out = dst;
        s_.avail_out = dst_len;
        lzma_ret r = LZMA_OK;
        // The loop ends when dst is full, on any status other than LZMA_OK, or after the input has
        // run out and one LZMA_FINISH call has drained what the decoder can still produce.
        while (s_.avail_out > 0) {
            r = lzma_code(&s_, LZMA_RUN);
            if (r != LZMA_OK) break;
            if (s_.avail_in == 0) {
                r = lzma_code(&s_, LZMA_FINISH);
                break;
            }
        }
        // With no end marker, a full dst is the real sign of success. LZMA_BUF_ERROR is tolerated
        // because it only reports that no further progress was possible, which does not matter
        // once all the bytes are there.
        return s_.avail_out == 0 && (r == LZMA_OK || r == LZMA_STREAM_END || r == LZMA_BUF_ERROR);
    }

private:
    lzma_stream s_ = LZMA_STREAM_INIT;
};

// ---------------------------------------------------------------- zstd
class ZstdCodec : public ChdCodec {
public:
    // Creation can fail and leave a null context; decompress then refuses each hunk, and
    // ZSTD_freeDCtx accepts null.
    ZstdCodec() : ctx_(ZSTD_createDCtx()) {}
    ~ZstdCodec() override { ZSTD_freeDCtx(ctx_); }
    bool decompress(const uint8_t* src, uint32_t src_len, uint8_t* dst, uint32_t dst_len) override {
        if (!ctx_) return false;
        // Abandons a frame left half decoded by an earlier failed call, while keeping the context
        // and its parameters. Without it, the next hunk would be read as the continuation of that
        // frame.
        ZSTD_DCtx_reset(ctx_, ZSTD_reset_session_only);
        ZSTD_inBuffer in{src, src_len, 0};
        ZSTD_outBuffer out{dst, dst_len, 0};
        while (out.pos < out.size) {
            // The result is 0 once a frame is completely decoded and flushed, an error code, or
            // otherwise a hint that more work remains.
            size_t r = ZSTD_decompressStream(ctx_, &out, &in);
            if (ZSTD_isError(r)) return false;
            if (r == 0 && out.pos < out.size) return false; // frame ended early
            if (in.pos == in.size && r != 0 && out.pos < out.size) {
                // No input left and the decoder still wants some.
                size_t before = out.pos;
                // All input may be taken in while decoded bytes still wait inside the context, so
                // one more call is made with empty input. If that adds no output the data is
                // truncated, and returning here keeps the loop from spinning forever.
                r = ZSTD_decompressStream(ctx_, &out, &in);
                if (ZSTD_isError(r) || out.pos == before) return false;
            }
        }
        return true;
    }

private:
    ZSTD_DCtx* ctx_;
};

// ---------------------------------------------------------------- huff
class HuffCodec : public ChdCodec {
public:
    bool decompress(const uint8_t* src, uint32_t src_len, uint8_t* dst, uint32_t dst_len) override {
        // The tree belongs to the hunk, so a fresh decoder is built on each call: 256 symbols, one
        // per byte value, with codes of up to 16 bits.
        ChdHuffman h(256, 16);
        ChdBitReader bits(src, src_len);
        if (!h.import_tree_huffman(bits)) return false;
        for (uint32_t i = 0; i < dst_len; ++i) dst[i] = uint8_t(h.decode_one(bits));
        // Peeking loads whole bytes ahead of the codes in use. The flush hands the unused ones
        // back before the overflow test, so that look-ahead beyond the last code is not counted as
        // consumed.
        bits.flush();
        return !bits.overflow();
    }
};

// ---------------------------------------------------------------- FLAC
// The stream carries no header: a STREAMINFO block for 44100 Hz, 2 channels,
// 16 bits and the block size the encoder used is put in front of it.
class FlacReader {
public:
    FlacReader() : dec_(FLAC__stream_decoder_new()) {}
    ~FlacReader() {
        if (dec_) FLAC__stream_decoder_delete(dec_);
    }
    // Decodes `samples` stereo frames into dst as 16-bit samples, big-endian
    // when big_endian is set. consumed receives the bytes of src used.
    bool decode(const uint8_t* src, uint32_t src_len, uint32_t block_size, uint8_t* dst, uint32_t samples,
                bool big_endian, uint32_t& consumed) {
        // decoder allocation can fail, and is reported here on the first use.
        if (!dec_) return false;
        static const uint8_t kTemplate[0x2A] = {
            0x66, 0x4C, 0x61, 0x43, 0x80, 0x00, 0x00, 0x22, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x00, 0x00, 0x00, 0x00, 0x0A, 0xC4, 0x42, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
        std::memcpy(header_, kTemplate, sizeof header_);
        // Bytes 8-9 and 10-11 are the minimum and maximum block size of STREAMINFO, both
        // big-endian. A block of 1224 (0x04C8) is written as 04 C8 in both places.
        header_[0x08] = header_[0x0A] = uint8_t(block_size >> 8);
        header_[0x09] = header_[0x0B] = uint8_t(block_size);
        src_ = src;
        src_len_ = src_len;
        delivered_ = 0;
        out_ = dst;
        out_samples_ = samples;
        out_pos_ = 0;
        big_endian_ = big_endian;
        failed_ = false;
        // libFLAC only initialises a decoder that is in its uninitialised state, so any earlier
        // session is closed first. All the fields the callbacks use are set before init, since
        // they describe the new stream from its first read.
        FLAC__stream_decoder_finish(dec_);
        if (FLAC__stream_decoder_init_stream(dec_, &read_cb, nullptr, &tell_cb, nullptr, nullptr, &write_cb,
                                             nullptr, &error_cb, this) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
            return false;
        // Gets past the made-up STREAMINFO, so that the calls in the loop below work on audio
        // frames.
        bool ok = FLAC__stream_decoder_process_until_end_of_metadata(dec_);
        // Samples arrive through write_cb, which advances out_pos_; one call may deliver a whole
        // block. Checking for end of stream and abort stops the loop when the data ends before
        // enough samples came.
        while (ok && !failed_ && out_pos_ < out_samples_) {
            if (!FLAC__stream_decoder_process_single(dec_)) ok = false;
            FLAC__StreamDecoderState st = FLAC__stream_decoder_get_state(dec_);
            if (st == FLAC__STREAM_DECODER_END_OF_STREAM || st == FLAC__STREAM_DECODER_ABORTED) break;
        }
        ok = ok && !failed_ && out_pos_ == out_samples_;
        FLAC__uint64 pos = 0;
        // The decode position counts from the start of the made-up header, so its 42 bytes are
        // taken off. It leaves out bytes that libFLAC has read ahead but not decoded; CdFlacCodec
        // needs that to find the data behind the audio.
        if (ok && FLAC__stream_decoder_get_decode_position(dec_, &pos) && pos >= sizeof header_)
            consumed = uint32_t(pos - sizeof header_);
        else
            consumed = 0;
        FLAC__stream_decoder_finish(dec_);
        return ok && consumed <= src_len;
    }

private:
    // Presents header_ and src_ as one continuous stream: offsets 0-41 come from the header,
    // offset 42 is src_[0]. A request across the border is served from both, and only a read that
    // yields nothing reports the end.
    static FLAC__StreamDecoderReadStatus read_cb(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                                 void* user) {
        auto* self = static_cast<FlacReader*>(user);
        size_t want = *bytes, got = 0;
        uint64_t total = sizeof self->header_ + uint64_t(self->src_len_);
        while (got < want && self->delivered_ < total) {
            uint64_t d = self->delivered_;
            if (d < sizeof self->header_) {
                buffer[got++] = self->header_[d];
            } else {
                buffer[got++] = self->src_[d - sizeof self->header_];
            }
            self->delivered_++;
        }
        *bytes = got;
        return got ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
    // Reports the bytes handed out so far, header included. libFLAC subtracts its unread buffer
    // from this to work out the decode position.
    static FLAC__StreamDecoderTellStatus tell_cb(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* user) {
        *offset = static_cast<FlacReader*>(user)->delivered_;
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    }
    static FLAC__StreamDecoderWriteStatus write_cb(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                   const FLAC__int32* const buffer[], void* user) {
        auto* self = static_cast<FlacReader*>(user);
        // The output layout is fixed at 4 bytes per stereo frame, so a frame header announcing any
        // other format stops the decode.
        if (frame->header.channels != 2 || frame->header.bits_per_sample != 16) {
            self->failed_ = true;
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
        // A block may reach past the requested count; the surplus samples are dropped so that dst
        // is never overrun.
        for (uint32_t i = 0; i < frame->header.blocksize && self->out_pos_ < self->out_samples_; ++i) {
            uint8_t* d = self->out_ + size_t(self->out_pos_) * 4;
            for (int ch = 0; ch < 2; ++ch) {
                // Keeps the low 16 bits in two's complement. A sample of -2 becomes 0xFFFE, stored
                // as FF FE in big-endian order and FE FF in little-endian.
                uint16_t v = uint16_t(buffer[ch][i]);
                if (self->big_endian_) {
                    d[ch * 2] = uint8_t(v >> 8);
                    d[ch * 2 + 1] = uint8_t(v);
                } else {
                    d[ch * 2] = uint8_t(v);
                    d[ch * 2 + 1] = uint8_t(v >> 8);
                }
            }
            self->out_pos_++;
        }
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }
    static void error_cb(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* user) {
        // libFLAC can resynchronise after an error and carry on, which would leave damaged audio
        // in the hunk. The flag makes decode fail regardless.
        static_cast<FlacReader*>(user)->failed_ = true;
    }

    FLAC__StreamDecoder* dec_;
    uint8_t header_[0x2A] = {};
    const uint8_t* src_ = nullptr;
    uint32_t src_len_ = 0;
    // Position in the combined stream of header and source, shared by read_cb and tell_cb.
    uint64_t delivered_ = 0;
    uint8_t* out_ = nullptr;
    uint32_t out_samples_ = 0;
    // Counted in stereo frames, not bytes; the write offset is four times this.
    uint32_t out_pos_ = 0;
    bool big_endian_ = false;
    bool failed_ = false;
};

// One marker byte for the sample byte order, then FLAC frames that must yield dst_len / 4 stereo
// samples. An unknown marker or a hunk that is not a multiple of 4 bytes is refused.
class FlacCodec : public ChdCodec {
public:
    bool decompress(const uint8_t* src, uint32_t src_len, uint8_t* dst, uint32_t dst_len) override {
        if (src_len < 1 || dst_len % 4 != 0) return false;
        bool big_endian;
        if (src[0] == 'L')
            big_endian = false;
        else if (src[0] == 'B')
            big_endian = true;
        else
            return false;
        // The encoder picks a quarter of the hunk, halved down to 2048 or less.
        uint32_t block = dst_len / 4;
        while (block > 2048) block /= 2;
        uint32_t consumed = 0;
        return reader_.decode(src + 1, src_len - 1, block, dst, dst_len / 4, big_endian, consumed);
    }

private:
    FlacReader reader_;
};

} // namespace

// MAME's CD codecs rebuild parity with the header counted as zero for mode 2
// sectors (the CD-ROM XA rule) and as stored for mode 1.
void chd_cd_ecc_generate(uint8_t* sector) {
    uint8_t saved[4];
    // The mode byte is itself one of the four bytes cleared below, so it is read first and kept
    // for the restore.
    bool mode2 = sector[15] == 2;
    if (mode2) {
        std::memcpy(saved, sector + 12, 4);
        std::memset(sector + 12, 0, 4);
    }
    cd_ecc_generate(sector);
    if (mode2) std::memcpy(sector + 12, saved, 4);
}

namespace {

const uint8_t kSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// Interleaves sectors and subcodes back into 2448-byte frames.
void reassemble(const uint8_t* buf, uint32_t frames, uint8_t* dst) {
    // buf holds all sectors first and all subcodes after them. With 8 frames, the subcodes start
    // at 8 * 2352 = 18816, and frame 1 takes its subcode from 18912.
    for (uint32_t i = 0; i < frames; ++i) {
        std::memcpy(dst + size_t(i) * kFrameBytes, buf + size_t(i) * kSectorBytes, kSectorBytes);
        std::memcpy(dst + size_t(i) * kFrameBytes + kSectorBytes,
                    buf + size_t(frames) * kSectorBytes + size_t(i) * kSubcodeBytes, kSubcodeBytes);
    }
}

// Wraps two generic codecs, one for the sector data and one for the subcodes. Both decode into
// buf_, the result is interleaved into dst, and only then are stripped sectors repaired in place.
class CdCodec : public ChdCodec {
public:
    CdCodec(std::unique_ptr<ChdCodec> base, std::unique_ptr<ChdCodec> sub)
        : base_(std::move(base)), sub_(std::move(sub)) {}
    bool decompress(const uint8_t* src, uint32_t src_len, uint8_t* dst, uint32_t dst_len) override {
        if (dst_len % kFrameBytes != 0) return false;
        uint32_t frames = dst_len / kFrameBytes;
        // The width depends on the size of the decoded hunk: 26 frames (63648 bytes) use 2 bytes,
        // 27 frames (66096 bytes) use 3. For 8 frames the whole header is 1 + 2 = 3 bytes.
        uint32_t len_bytes = dst_len < 65536 ? 2 : 3;
        uint32_t ecc_bytes = (frames + 7) / 8;
        uint32_t header = ecc_bytes + len_bytes;
        if (src_len < header) return false;
        uint32_t base_len = (uint32_t(src[ecc_bytes]) << 8) | src[ecc_bytes + 1];
        if (len_bytes > 2) base_len = (base_len << 8) | src[ecc_bytes + 2];
        // Compared by subtraction, which cannot wrap because src_len is at least header here. This
        // also keeps the subcode length passed on below from going negative.
        if (base_len > src_len - header) return false;
        buf_.resize(size_t(frames) * (kSectorBytes + kSubcodeBytes));
        if (!base_->decompress(src + header, base_len, buf_.data(), frames * kSectorBytes)) return false;
        if (!sub_->decompress(src + header + base_len, src_len - header - base_len,
                              buf_.data() + size_t(frames) * kSectorBytes, frames * kSubcodeBytes))
            return false;
        reassemble(buf_.data(), frames, dst);
        for (uint32_t i = 0; i < frames; ++i) {
            // Bits run from the lowest upwards: frame 10 is bit 2 of byte 1.
            if (src[i / 8] & (1u << (i % 8))) {
                uint8_t* sector = dst + size_t(i) * kFrameBytes;
                std::memcpy(sector, kSync, sizeof kSync);
                // Parity comes last because it is computed from the sector's decoded contents,
                // already in dst. The subcode that follows the sector is left as it was.
                chd_cd_ecc_generate(sector);
            }
        }
        return true;
    }

private:
    std::unique_ptr<ChdCodec> base_;
    std::unique_ptr<ChdCodec> sub_;
    // Scratch space kept between hunks, so that equal-sized hunks need no new allocation.
    std::vector<uint8_t> buf_;
};

// No length is stored for the audio part, so the subcode stream is found by asking the FLAC
// decoder how much input it used. There is no bitmap either: sectors come out complete and no
// parity is rebuilt.
class CdFlacCodec : public ChdCodec {
public:
    bool decompress(const uint8_t* src, uint32_t src_len, uint8_t* dst, uint32_t dst_len) override {
        if (dst_len % kFrameBytes != 0) return false;
        uint32_t frames = dst_len / kFrameBytes;
        // The encoder picks a quarter of the sector bytes, halved down to one
        // sector (588 stereo samples) or less.
        uint32_t block = frames * kSectorBytes / 4;
        while (block > kSectorBytes) block /= 2;
        buf_.resize(size_t(frames) * (kSectorBytes + kSubcodeBytes));
        uint32_t consumed = 0;
        if (!reader_.decode(src, src_len, block, buf_.data(), frames * kSectorBytes / 4, true, consumed))
            return false;
        // decode has already checked that consumed is within src_len, so the remaining length
        // cannot wrap.
        if (!zlib_.decompress(src + consumed, src_len - consumed, buf_.data() + size_t(frames) * kSectorBytes,
                              frames * kSubcodeBytes))
            return false;
        reassemble(buf_.data(), frames, dst);
        return true;
    }

private:
    FlacReader reader_;
    ZlibCodec zlib_;
    std::vector<uint8_t> buf_;
};

} // namespace

// Each call builds a new codec with its own library state and buffers. The subcodes use zlib with
// the zlib, LZMA and FLAC variants, but zstd with the zstd one. An unknown tag gives null, which
// must be tested for before use.
std::unique_ptr<ChdCodec> chd_make_codec(uint32_t tag) {
    switch (tag) {
    case kChdCodecZlib: return std::make_unique<ZlibCodec>();
    case kChdCodecLzma: return std::make_unique<LzmaCodec>();
    case kChdCodecHuff: return std::make_unique<HuffCodec>();
    case kChdCodecFlac: return std::make_unique<FlacCodec>();
    case kChdCodecZstd: return std::make_unique<ZstdCodec>();
    case kChdCodecCdZlib: return std::make_unique<CdCodec>(std::make_unique<ZlibCodec>(), std::make_unique<ZlibCodec>());
    case kChdCodecCdLzma: return std::make_unique<CdCodec>(std::make_unique<LzmaCodec>(), std::make_unique<ZlibCodec>());
    case kChdCodecCdZstd: return std::make_unique<CdCodec>(std::make_unique<ZstdCodec>(), std::make_unique<ZstdCodec>());
    case kChdCodecCdFlac: return std::make_unique<CdFlacCodec>();
    default: return nullptr;
    }
}

// ---------------------------------------------------------------- bits
uint32_t ChdBitReader::peek(int n) {
    // Zero must be caught here, as the final shift would otherwise be by 32, which is undefined
    // for a 32-bit value.
    if (n <= 0) return 0;
    if (n > bits_) {
        // Unread bits sit at the top of buffer_, and new bytes go in below them. Filling stops
        // with 25 to 32 bits loaded. Past the end of the data zeros are supplied, yet offset_
        // still advances, so the overrun leaves a trace.
        while (bits_ <= 24) {
            if (offset_ < len_) buffer_ |= uint32_t(data_[offset_]) << (24 - bits_);
            offset_++;
            bits_ += 8;
        }
    }
    return buffer_ >> (32 - n);
}

uint32_t ChdBitReader::read(int n) {
    if (n <= 0) return 0;
    // A refill guarantees only 25 bits, so longer reads are split, high part first: 32 bits are
    // read as 16 and 16.
    if (n > 24) {
        uint32_t hi = read(n - 16);
        return (hi << 16) | read(16);
    }
    uint32_t v = peek(n);
    remove(n);
    return v;
}

uint32_t ChdBitReader::flush() {
    // Gives back whole bytes that were loaded but not used and drops the rest of a partly read
    // byte. With 19 bits left, two bytes are returned and 3 bits discarded; the result is the
    // offset of the next untouched byte.
    while (bits_ >= 8) {
        offset_--;
        bits_ -= 8;
    }
    bits_ = 0;
    buffer_ = 0;
    return offset_;
}

// ---------------------------------------------------------------- Huffman
ChdHuffman::ChdHuffman(int num_codes, int max_bits)
    : num_codes_(num_codes), max_bits_(max_bits), lengths_(new uint8_t[num_codes]()),
      codes_(new uint32_t[num_codes]()), lookup_(new uint32_t[size_t(1) << max_bits]()) {}

// Code lengths as a run-length list: a 1 escapes either a literal 1 or a
// (length, count - 3) pair.
bool ChdHuffman::import_tree_rle(ChdBitReader& bits) {
    // The field is just wide enough for the longest code: 5 bits hold lengths up to 31, 4 bits up
    // to 15, 3 bits up to 7.
    int numbits = max_bits_ >= 16 ? 5 : (max_bits_ >= 8 ? 4 : 3);
    int cur = 0;
    while (cur < num_codes_) {
        int len = int(bits.read(numbits));
        if (len != 1) {
            lengths_[cur++] = uint8_t(len);
        } else {
            len = int(bits.read(numbits));
            if (len == 1) {
                lengths_[cur++] = 1;
            } else {
                // With 4-bit fields, 1, 5, 2 means five codes of length 5, and 1, 1 means a single
                // length of 1. A run past the last symbol rejects the tree, whereas
                // import_tree_huffman cuts it short.
                int rep = int(bits.read(numbits)) + 3;
                if (cur + rep > num_codes_) return false;
                while (rep--) lengths_[cur++] = uint8_t(len);
            }
        }
        if (bits.overflow()) return false;
    }
    return assign_canonical_codes() && build_lookup_table() && !bits.overflow();
}

// Code lengths themselves Huffman-coded with a small 24-symbol tree; symbol 0
// repeats the previous length.
bool ChdHuffman::import_tree_huffman(ChdBitReader& bits) {
    ChdHuffman small(24, 6);
    small.lengths_[0] = uint8_t(bits.read(3));
    // Symbols 1 to start - 1 are absent from the small tree and get length 0. From there on a
    // 3-bit value of 7 ends the list, leaving all later symbols at 0 without reading more bits.
    int start = int(bits.read(3)) + 1;
    int count = 0;
    for (int i = 1; i < 24; ++i) {
        if (i < start || count == 7) {
            small.lengths_[i] = 0;
        } else {
            count = int(bits.read(3));
            small.lengths_[i] = uint8_t(count == 7 ? 0 : count);
        }
    }
    if (!small.assign_canonical_codes() || !small.build_lookup_table()) return false;

    // Counts the bits needed for num_codes_ - 9, the width of the extended run count. For 256
    // codes that is 247, so 8 bits.
    uint32_t temp = uint32_t(num_codes_ - 9);
    int rle_full_bits = 0;
    while (temp != 0) {
        temp >>= 1;
        rle_full_bits++;
    }
    int last = 0;
    int cur = 0;
    while (cur < num_codes_) {
        int value = int(small.decode_one(bits));
        // Symbols are the code length plus one, which frees 0 to mean a repeat. A repeat before
        // any explicit length writes zeros.
        if (value != 0) {
            last = value - 1;
            lengths_[cur++] = uint8_t(last);
        } else {
            int rep = int(bits.read(3)) + 2;
            // Three bits give runs of 2 to 8; the top value, 9, adds the wide field for longer
            // ones. The loop below stops at the last symbol even if the run is longer.
            if (rep == 7 + 2) rep += int(bits.read(rle_full_bits));
            for (; rep != 0 && cur < num_codes_; --rep) lengths_[cur++] = uint8_t(last);
        }
        if (bits.overflow()) return false;
    }
    return assign_canonical_codes() && build_lookup_table() && !bits.overflow();
}

bool ChdHuffman::assign_canonical_codes() {
    uint32_t histo[33] = {};
    for (int i = 0; i < num_codes_; ++i) {
        // Checked before the length is used as an index into histo and, later, in the shift of
        // build_lookup_table.
        if (lengths_[i] > max_bits_) return false;
        histo[lengths_[i]]++;
    }
    uint32_t cur_start = 0;
    // Works from the longest codes to the shortest, so longer codes get the lower numbers. Each
    // step halves the running count to move one bit up, and an odd count means the lengths form no
    // valid tree. Lengths 1, 2, 2 give the codes 1, 00 and 01.
    for (int len = 32; len > 0; --len) {
        uint32_t next = (cur_start + histo[len]) >> 1;
        if (len != 1 && next * 2 != cur_start + histo[len]) return false;
        histo[len] = cur_start;
        cur_start = next;
    }
    // histo now holds the first code of each length, and symbols of equal length take consecutive
    // codes in symbol order. Length 0 means the symbol is unused.
    for (int i = 0; i < num_codes_; ++i)
        if (lengths_[i] > 0) codes_[i] = histo[lengths_[i]]++;
    return true;
}

bool ChdHuffman::build_lookup_table() {
    size_t table_size = size_t(1) << max_bits_;
    std::memset(lookup_.get(), 0, table_size * sizeof(uint32_t));
    for (int i = 0; i < num_codes_; ++i) {
        int len = lengths_[i];
        if (len == 0) continue;
        int shift = max_bits_ - len;
        // Each slot whose leading bits equal the code gets the same entry, so one peek of
        // max_bits_ bits finds the symbol. In a 6-bit table, the 1-bit code 1 fills slots 32 to
        // 63.
        size_t first = size_t(codes_[i]) << shift;
        size_t last = ((size_t(codes_[i]) + 1) << shift) - 1;
        if (last >= table_size) return false; // over-full code set
        // Symbol number above, code length in the low 5 bits; symbol 3 with length 2 is stored as
        // 98.
        uint32_t value = (uint32_t(i) << 5) | uint32_t(len & 0x1F);
        for (size_t k = first; k <= last; ++k) lookup_[k] = value;
    }
    return true;
}

// CRC-16 with polynomial 0x1021, start value 0xFFFF, highest bit first and no final inversion;
// empty input returns 0xFFFF. The ASCII digits 1 to 9 give 0x29B1, a handy check after changes.
uint16_t chd_crc16(const uint8_t* data, size_t len) {
    struct Table {
        uint16_t v[256];
        Table() {
            for (int i = 0; i < 256; ++i) {
                uint16_t crc = uint16_t(i << 8);
                for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
                v[i] = crc;
            }
        }
    };
    // Built on the first call only; C++ makes the initialisation of a local static thread-safe.
    static const Table table;
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < len; ++i) crc = uint16_t((crc << 8) ^ table.v[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}
