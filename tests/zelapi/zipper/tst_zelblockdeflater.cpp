#include "archivecheck.h"

#include <zelblockdeflater_p.h>

#include <QTest>

#include <zlib.h>

using namespace ZelNameSpace::Internal;

namespace {

// zlib's raw inflate of the whole stream; empty unless the stream ends
// exactly at its last byte.
QByteArray inflateRaw(const QByteArray& stream, int expectedSize)
{
    z_stream inflater = z_stream();
    if (inflateInit2(&inflater, -MAX_WBITS) != Z_OK)
        return QByteArray();
    QByteArray out(expectedSize + 1, Qt::Uninitialized);
    inflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.constData()));
    inflater.avail_in = uInt(stream.size());
    inflater.next_out = reinterpret_cast<Bytef*>(out.data());
    inflater.avail_out = uInt(out.size());
    const bool ended = inflate(&inflater, Z_FINISH) == Z_STREAM_END && inflater.avail_in == 0;
    out.resize(int(inflater.total_out));
    inflateEnd(&inflater);
    return ended ? out : QByteArray();
}

// What zlib's deflate says of the data: for a short input every byte is a
// literal of its first block, which zlib's verdict counts.
bool zlibSaysText(const QByteArray& data)
{
    z_stream deflater = z_stream();
    if (deflateInit2(&deflater, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY)
        != Z_OK)
        return false;
    QByteArray out(int(deflateBound(&deflater, uLong(data.size()))), Qt::Uninitialized);
    deflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    deflater.avail_in = uInt(data.size());
    deflater.next_out = reinterpret_cast<Bytef*>(out.data());
    deflater.avail_out = uInt(out.size());
    deflate(&deflater, Z_FINISH);
    const bool text = deflater.data_type == Z_TEXT;
    deflateEnd(&deflater);
    return text;
}

QByteArray zeros(int size)
{
    return QByteArray(size, '\0');
}

} // namespace

// The pieces libdeflate makes of a large file's blocks follow one another in
// one raw deflate stream, whatever bit each piece's deflate data ends on.
class tst_ZelBlockDeflater : public QObject
{
    Q_OBJECT

private slots:
    void piecesFormOneStream_data();
    void piecesFormOneStream();
    void looksLikeText_data();
    void looksLikeText();
};

void tst_ZelBlockDeflater::piecesFormOneStream_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<int>("method");
    // Sixty text pieces of uneven sizes end on every bit of their last byte.
    QList<QByteArray> text;
    for (int i = 0; i < 60; ++i)
        text.append(textLike(2000 + i * 1777, i));
    // Incompressible data is stored, and a stored block ends on a byte.
    const QList<QPair<const char*, QList<QByteArray>>> rows {
        { "text, ending on every bit", text },
        { "incompressible",
            { pseudoRandomBytes(70000), pseudoRandomBytes(1000), pseudoRandomBytes(300000) } },
        { "stored between deflated",
            { textLike(50000, 1), pseudoRandomBytes(40000), textLike(60000, 2) } },
        { "one byte each", { "a", "b", "\n", "c" } },
        { "runs of zeros", { zeros(1024 * 1024), zeros(3), zeros(70000) } },
        { "a file's one and only block", { textLike(1024 * 1024, 9) } } };
    for (const auto& row : rows) {
        QTest::addRow("%s, default level", row.first) << row.second << int(ZelBlockDeflater::DefaultLevel);
        QTest::addRow("%s, next level", row.first) << row.second << int(ZelBlockDeflater::NextLevel);
    }
}

void tst_ZelBlockDeflater::piecesFormOneStream()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(int, method);
    ZelBlockDeflater deflater;
    QByteArray stream;
    QByteArray data;
    for (int i = 0; i < pieces.size(); ++i) {
        const bool last = i + 1 == pieces.size();
        QByteArray piece;
        QVERIFY(deflater.deflate(pieces.at(i).constData(), pieces.at(i).size(), last,
            ZelBlockDeflater::Method(method), &piece));
        // Each piece but the last ends with a sync marker, as zlib's sync
        // flush leaves it, so that each starts on a byte.
        if (!last)
            QVERIFY2(piece.endsWith(QByteArray("\0\0\xff\xff", 4)), qPrintable(QString::number(i)));
        stream += piece;
        data += pieces.at(i);
    }
    QVERIFY2(inflateRaw(stream, data.size()) == data, "the pieces do not inflate to the data");
}

void tst_ZelBlockDeflater::looksLikeText_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("text");
    QTest::addRow("source text") << QByteArray("int main()\n{\r\n\treturn 0;\n}\n") << true;
    QTest::addRow("Latin-1 and UTF-8 bytes") << QByteArray("caf\xe9 \xc3\xa9") << true;
    QTest::addRow("bell, backspace and escape allowed") << QByteArray("a\a\b\x1b") << true;
    QTest::addRow("a zero byte") << QByteArray("text\0more", 9) << false;
    QTest::addRow("a control code") << QByteArray("text\x01") << false;
    QTest::addRow("only allowed control codes") << QByteArray("\a\b\x0b\x0c\x1a\x1b") << false;
    QTest::addRow("nothing") << QByteArray() << false;
}

// The verdict zlib's deflate gives a first block, which the central directory
// carries as the entry's text attribute.
void tst_ZelBlockDeflater::looksLikeText()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, text);
    QCOMPARE(ZelBlockDeflater::looksLikeText(data.constData(), data.size()), text);
    QCOMPARE(zlibSaysText(data), text);
}

QTEST_GUILESS_MAIN(tst_ZelBlockDeflater)
#include "tst_zelblockdeflater.moc"
