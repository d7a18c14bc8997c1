#include "zelblockdeflater_p.h"

#include <libdeflate.h>

#include <cstring>

namespace ZelNameSpace {
namespace Internal {

namespace {

// libdeflate's default level deflates source text at about twice zlib's
// speed and mostly as small; the next one, still a little faster than zlib,
// is as small where the default level is not. The levels below fall behind
// by more than a percent.
const int LibdeflateDefaultLevel = 6;
const int LibdeflateNextLevel = 7;

// A level is used where on the sample it comes within this fraction of
// zlib's size; the blocks' missing windows may cost as much again.
const double SampleTolerance = 0.004;

// An empty stored block's length and its complement, after its three header
// bits (not final, stored) and the padding to the byte boundary, all zero.
const char EmptyStoredLengths[] = { '\0', '\0', '\xff', '\xff' };

// What is inflated to check a piece is compared in windows of this size.
const int CheckWindow = 64 * 1024;

} // namespace

ZelBlockDeflater::ZelBlockDeflater()
    : m_inflater(z_stream())
    , m_inflaterReady(inflateInit2(&m_inflater, -MAX_WBITS) == Z_OK)
    , m_sampler(z_stream())
{
}

ZelBlockDeflater::~ZelBlockDeflater()
{
    if (m_inflaterReady)
        inflateEnd(&m_inflater);
    if (m_samplerReady)
        deflateEnd(&m_sampler);
    libdeflate_free_compressor(m_defaultLevel);
    libdeflate_free_compressor(m_nextLevel);
}

libdeflate_compressor* ZelBlockDeflater::compressor(Method method)
{
    if (method == Zlib)
        return nullptr;
    libdeflate_compressor** made = method == DefaultLevel ? &m_defaultLevel : &m_nextLevel;
    if (!*made)
        *made = libdeflate_alloc_compressor(
            method == DefaultLevel ? LibdeflateDefaultLevel : LibdeflateNextLevel);
    return *made;
}

// The size zlib's deflate gives the data at the zip writer's parameters; -1
// when zlib cannot be set up.
qint64 ZelBlockDeflater::zlibSize(const char* data, qint64 length)
{
    if (!m_samplerReady)
        m_samplerReady = deflateInit2(&m_sampler, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                             Z_DEFAULT_STRATEGY)
            == Z_OK;
    if (!m_samplerReady || deflateReset(&m_sampler) != Z_OK)
        return -1;
    m_check.resize(qint64(deflateBound(&m_sampler, uLong(length))));
    m_sampler.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    m_sampler.avail_in = uInt(length);
    m_sampler.next_out = reinterpret_cast<Bytef*>(m_check.data());
    m_sampler.avail_out = uInt(m_check.size());
    return ::deflate(&m_sampler, Z_FINISH) == Z_STREAM_END ? qint64(m_sampler.total_out) : -1;
}

ZelBlockDeflater::Method ZelBlockDeflater::methodFor(const char* sample, qint64 length)
{
    const qint64 zlib = zlibSize(sample, length);
    if (zlib <= 0)
        return Zlib;
    const double limit = double(zlib) * (1 + SampleTolerance);
    QByteArray out;
    for (const Method method : { DefaultLevel, NextLevel }) {
        libdeflate_compressor* const made = compressor(method);
        if (!made)
            return Zlib;
        out.resize(qint64(libdeflate_deflate_compress_bound(made, size_t(length))));
        const size_t written
            = libdeflate_deflate_compress(made, sample, size_t(length), out.data(), size_t(out.size()));
        if (written > 0 && double(written) <= limit)
            return method;
    }
    return Zlib;
}

bool ZelBlockDeflater::deflate(
    const char* data, qint64 length, bool last, Method method, QByteArray* out)
{
    libdeflate_compressor* const made = compressor(method);
    if (!made || !m_inflaterReady)
        return false;
    out->resize(qint64(libdeflate_deflate_compress_bound(made, size_t(length))));
    const size_t written
        = libdeflate_deflate_compress(made, data, size_t(length), out->data(), size_t(out->size()));
    if (written == 0)
        return false;
    out->resize(qint64(written));
    qint64 lastBlock = 0;
    qint64 end = 0;
    if (!inflatesTo(*out, data, length, &lastBlock, &end))
        return false;
    out->resize((end + 7) / 8);
    char* const bytes = out->data();
    if (end % 8 != 0)
        bytes[end / 8] = char(bytes[end / 8] & ((1 << (end % 8)) - 1));
    if (!last) {
        bytes[lastBlock / 8] = char(bytes[lastBlock / 8] & ~(1 << (lastBlock % 8)));
        // The stored block's three header bits fit in what is left of the
        // last byte, or start a byte of their own.
        if (end % 8 == 0 || end % 8 > 5)
            out->append('\0');
        out->append(EmptyStoredLengths, sizeof(EmptyStoredLengths));
    }
    out->squeeze();
    return true;
}

// zlib reports, at each return between two deflate blocks, the bits of the
// last byte it took that it has not used and whether the block it finished
// was the final one: the position of every block boundary, to the bit. What
// it inflates is compared with the block as it comes, a window at a time.
bool ZelBlockDeflater::inflatesTo(
    const QByteArray& piece, const char* data, qint64 length, qint64* lastBlock, qint64* end)
{
    if (inflateReset(&m_inflater) != Z_OK)
        return false;
    m_check.resize(CheckWindow);
    m_inflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.constData()));
    m_inflater.avail_in = uInt(piece.size());
    qint64 compared = 0;
    qint64 blockStart = 0;
    for (;;) {
        m_inflater.next_out = reinterpret_cast<Bytef*>(m_check.data());
        m_inflater.avail_out = uInt(m_check.size());
        const int result = inflate(&m_inflater, Z_BLOCK);
        const qint64 inflated = qint64(m_inflater.total_out);
        if (inflated > length
            || memcmp(m_check.constData(), data + compared, size_t(inflated - compared)) != 0)
            return false;
        compared = inflated;
        if (result != Z_OK)
            return false;
        const bool betweenBlocks = m_inflater.data_type & 128;
        const qint64 position = qint64(m_inflater.total_in) * 8 - (m_inflater.data_type & 7);
        if (betweenBlocks && (m_inflater.data_type & 64)) {
            *lastBlock = blockStart;
            *end = position;
            return inflated == length;
        }
        if (betweenBlocks)
            blockStart = position;
        else if (m_inflater.avail_in == 0 && m_inflater.avail_out != 0)
            return false;
    }
}

bool ZelBlockDeflater::looksLikeText(const char* data, qint64 length)
{
    // Bytes 0 to 6, 14 to 25 and 28 to 31, one bit each, as zlib lists them.
    const quint32 binaryControls = 0xf3ffc07fu;
    bool printable = false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    for (qint64 i = 0; i < length; ++i) {
        const unsigned char byte = bytes[i];
        if (byte >= 32 || byte == 9 || byte == 10 || byte == 13)
            printable = true;
        else if (binaryControls & (1u << byte))
            return false;
    }
    return printable;
}

} // namespace Internal
} // namespace ZelNameSpace
