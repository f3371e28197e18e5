/*
 * Checks that a default DeviceInfo is invalid with zero or empty values, and that its text shows
 * the values only when the valid flag is set.
 */
#include "device/deviceinfo.h"

#include <QtTest>

class TestDeviceInfo : public QObject {
    Q_OBJECT

private slots:
    void defaultRecord();
    void toString_data();
    void toString();
};

void TestDeviceInfo::defaultRecord() {
    const DeviceInfo info;
    QVERIFY(!info.valid);
    QVERIFY(info.FW_revision.isEmpty());
    QCOMPARE(int(info.deviceType), 0);
    QVERIFY(!info.otp.valid);
    QVERIFY(!info.otp.blank);
    QCOMPARE(int(info.otp.product.type), 0);
    // Eight zero bytes, not an empty array: the comparison covers the length too.
    QCOMPARE(info.otp.data, QByteArray(8, '\0'));
    QVERIFY(!info.fw.valid);
    QCOMPARE(int(info.fw.product.type), 0);
    QVERIFY(info.fw.revision.isEmpty());
    QVERIFY(info.fw.details.isEmpty());
}

void TestDeviceInfo::toString_data() {
    QTest::addColumn<DeviceInfo>("info");
    QTest::addColumn<QString>("text");

    DeviceInfo filled;
    filled.valid = true;
    filled.deviceType = 3;
    filled.FW_revision = QStringLiteral("C5");

    DeviceInfo noRevision;
    noRevision.valid = true;
    noRevision.deviceType = 43;

    // Only the flag differs from the filled record, so this row proves that the flag alone hides
    // the values.
    DeviceInfo notValid = filled;
    notValid.valid = false;

    QTest::newRow("default") << DeviceInfo() << "DeviceInfo:\nInvalid";
    QTest::newRow("filled") << filled << "DeviceInfo:\n\tDevice type:\t3\n\tFW_revision:\tC5\n";
    QTest::newRow("valid, revision not set")
        << noRevision << "DeviceInfo:\n\tDevice type:\t43\n\tFW_revision:\t\n";
    QTest::newRow("not valid, values ignored") << notValid << "DeviceInfo:\nInvalid";
}

void TestDeviceInfo::toString() {
    QFETCH(DeviceInfo, info);
    QFETCH(QString, text);
    // The :: is needed because the test slot of the same name hides the free function inside this
    // class.
    QCOMPARE(::toString(info), text);
}

QTEST_APPLESS_MAIN(TestDeviceInfo)
#include "tst_deviceinfo.moc"
