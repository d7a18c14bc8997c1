#ifndef ZELBLOCKDEFLATER_P_H
#define ZELBLOCKDEFLATER_P_H

#include <QByteArray>

#include <zlib.h>

struct libdeflate_compressor;

namespace ZelNameSpace {
namespace Internal {

// Deflates the blocks of a large file with libdeflate, about twice as fast as
// zlib at its default level, into pieces that follow one another in a single
// raw deflate stream, as the zip entry needs.
//
// libdeflate knows no dictionary and always ends what it writes as a whole
// stream, with the final mark on its last deflate block. A piece that is not
// the last of its file is therefore inflated again (with zlib), which both
// proves it holds the block and finds where its last deflate block begins and
// where it ends, to the bit; that block then loses its final mark, and an
// empty stored block brings the piece to a byte boundary, as zlib's sync
// flush ends a piece. The last piece of a file is inflated again too, and
// kept as libdeflate wrote it.
//
// libdeflate's levels do not deflate every kind of data as well as zlib's
// default level: on some text its default level falls a few percent behind.
// A file's method is therefore chosen from a sample of its start, once:
// libdeflate's default level where it keeps up with zlib on the sample, else
// its next level where that one does, else zlib. A block starts without the
// window before it; at 1 MiB that costs about half a percent. The bytes
// depend on the method and the block's data alone.
class ZelBlockDeflater
{
public:
    ZelBlockDeflater();
    ~ZelBlockDeflater();
    ZelBlockDeflater(const ZelBlockDeflater&) = delete;
    ZelBlockDeflater& operator=(const ZelBlockDeflater&) = delete;

    enum Method
    {
        Zlib,
        DefaultLevel,
        NextLevel
    };

    // What a sample of this length from a file's start is compared on.
    static constexpr qint64 SampleSize = 128 * 1024;

    // The method for a file whose first bytes are sample.
    Method methodFor(const char* sample, qint64 length);

    // length bytes of data deflated into out with one of libdeflate's
    // levels; false when the piece could not be made (the caller deflates
    // the block with zlib instead).
    bool deflate(const char* data, qint64 length, bool last, Method method, QByteArray* out);

    // zlib's verdict on whether data is text, the one its deflate gives for
    // a first block: text if it has no byte of the control codes zlib counts
    // as binary and at least one tab, line feed, carriage return or printable
    // byte.
    static bool looksLikeText(const char* data, qint64 length);

private:
    libdeflate_compressor* compressor(Method method);
    qint64 zlibSize(const char* data, qint64 length);
    bool inflatesTo(const QByteArray& piece, const char* data, qint64 length, qint64* lastBlock,
        qint64* end);

    libdeflate_compressor* m_defaultLevel = nullptr;
    libdeflate_compressor* m_nextLevel = nullptr;
    z_stream m_inflater;
    bool m_inflaterReady;
    z_stream m_sampler;
    bool m_samplerReady = false;
    QByteArray m_check;
};

} // namespace Internal
} // namespace ZelNameSpace

#endif // ZELBLOCKDEFLATER_P_H
