/*
 * Checks the small file and text helpers on real files in a temporary directory and on short
 * strings. Several test slots bear the name of the function they test, so the calls need the
 * leading ::, without which they would find the slot itself.
 */
#include "dfu/devicecheck.h"
#include "dfu/dfucommand.h"
#include "ui/textfile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestFileUtil : public QObject {
    Q_OBJECT

private slots:
    void readTextFile_data();
    void readTextFile();
    void readTextFileMissing();
    void removeFileIfExists();
    void removeCharacter();

private:
    QTemporaryDir dir;
};

void TestFileUtil::readTextFile_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    // The length 5 is given because the constructor would otherwise stop at the NUL itself and the
    // row would prove nothing.
    QTest::newRow("stops at NUL") << QByteArray("ab\0cd", 5) << "ab";
    // The final e is written as \x65, since a plain e after \x9f would be read as another hex
    // digit of that escape.
    QTest::newRow("UTF-8") << QByteArray("Gr\xc3\xbc\xc3\x9f\x65") << QString::fromUtf8("Grüße");
    QTest::newRow("line ends kept") << QByteArray("a\r\nb\n") << "a\r\nb\n";
    QTest::newRow("empty") << QByteArray() << "";
}

void TestFileUtil::readTextFile() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QFile f(dir.filePath(QStringLiteral("text")));
    // All rows write to the same name, so the earlier row's bytes have to go.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    // Closing flushes the bytes before the file is read through a second handle.
    f.close();
    QCOMPARE(::readTextFile(f.fileName()), text);
}

void TestFileUtil::readTextFileMissing() {
    const QString path = dir.filePath(QStringLiteral("missing.json"));
    try {
        ::readTextFile(path);
        // Reached only when nothing was thrown.
        QFAIL("no error raised");
    } catch (const FileOpenError &error) {
        QCOMPARE(error.message(), QStringLiteral("Couldn't open file: %1").arg(path));
    }
}

void TestFileUtil::removeFileIfExists() {
    const QString file = dir.filePath(QStringLiteral("stale.bin"));
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    ::removeFileIfExists(file);
    QVERIFY(!QFile::exists(file));
    ::removeFileIfExists(file); // nothing there: nothing happens

    const QString folder = dir.filePath(QStringLiteral("folder"));
    QVERIFY(QDir().mkdir(folder));
    ::removeFileIfExists(folder);
    // A folder of that name is left in place.
    QVERIFY(QFileInfo(folder).isDir());
}

void TestFileUtil::removeCharacter() {
    QCOMPARE(::removeCharacter(QStringLiteral("a\r\nb\r\n"), QChar(13)), QStringLiteral("a\nb\n"));
    QCOMPARE(::removeCharacter(QStringLiteral("abc"), QLatin1Char('x')), QStringLiteral("abc"));
}

QTEST_GUILESS_MAIN(TestFileUtil)
#include "tst_fileutil.moc"
