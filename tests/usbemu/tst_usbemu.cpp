// The emulated boot-loader through the libusb entry points, as a USB host sees it: identity,
// DfuSe commands, flash rules, state machine, leaving DFU mode and the fault knobs.

#include "emustate.h"

#include <libusb.h>

#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

using Step = std::function<int()>;
// QTest::addColumn and QFETCH carry values in a QVariant, so the type behind Step must be known to
// the meta-type system. The macro specialises a Qt template and has to stand at global scope,
// outside the unnamed namespace below.
Q_DECLARE_METATYPE(Step)

namespace {

const char serial[] = "3276385B3133";
// The same serial in the form the tool's argument lists need; the char array is what open()
// compares with the string descriptor.
const QString serialText = QString::fromLatin1(serial);

// One decoded GETSTATUS reply. rc is the result of the transfer, 6 on success or a negative libusb
// error. The other fields keep -1 when nothing was decoded, so a comparison with a real state or
// status fails instead of matching by chance.
struct Status {
    int rc = 0;
    int status = -1;
    int poll = -1;
    int state = -1;
};

// Writes the lowest byte first whatever the byte order of the host: 0x08004000 becomes 00 40 00
// 08.
QByteArray le32(uint32_t v) {
    QByteArray b(4, 0);
    for (int i = 0; i < 4; ++i)
        b[i] = char((v >> (8 * i)) & 0xff);
    return b;
}

// Set Address Pointer: the command byte and four address bytes, so an accepted command returns 5
// from dnload(). 0x08000000 is sent as 21 00 00 00 08.
QByteArray addressCommand(uint32_t a) {
    return QByteArray(1, char(0x21)) + le32(a);
}
// Erases the sector that holds the address. The command byte alone, without an address, is the
// mass erase that massErase() sends.
QByteArray eraseCommand(uint32_t a) {
    return QByteArray(1, char(0x41)) + le32(a);
}

} // namespace

// Qt Test runs init() and cleanup() around each test function and around each row of a data-driven
// one, so a row starts with an empty state directory and one freshly added device. Knobs, flash
// contents and protocol state therefore do not leak from one row into the next.
class TestUsbEmu : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void identity();
    void commandList();
    void commandReportsBusyFirst();
    void dataBlocksFollowThePointer();
    void programmingOnlyClearsBits();
    void eraseSector_data();
    void eraseSector();
    void massErase();
    void refusals_data();
    void refusals();
    void otpLockBytes();
    void leave_data();
    void leave();
    void dropOnLeave();
    void vanishAfterBlocks_data();
    void vanishAfterBlocks();
    void pollTimeouts_data();
    void pollTimeouts();
    void readProtection();
    void readProtectionCoversEveryMemory_data();
    void readProtectionCoversEveryMemory();
    void errorAtBlock_data();
    void errorAtBlock();
    void stateOutlivesTheHandle();
    void startsInError();
    void severalDevices();
    void oneSerialOnTwoPorts();
    void portHeldWhilePlugged();
    void readdress();
    void toolRefuses_data();
    void toolRefuses();

private:
    // Runs the command-line tool on the state directory of this test. True means it ended normally
    // with exit code 0; tests of refusals rely on false. init() has already needed one successful
    // call, so by then the tool is known to start.
    bool emu(const QStringList &args, QByteArray *out = nullptr);
    // The caller owns the handle returned and must close it; nullptr means that no listed device
    // could be opened with this serial.
    libusb_device_handle *open(const char *which = serial);
    int dnload(uint16_t block, const QByteArray &data);
    QByteArray upload(uint16_t block, int length, int *rc = nullptr);
    Status status();
    int control(uint8_t type, uint8_t request, uint16_t value, QByteArray *data);
    int abort() { return request(6); }
    int clearStatus() { return request(4); }
    // A DFU request without data (ABORT, CLRSTATUS).
    int request(uint8_t dfuRequest) {
        // An empty array gives a transfer length of 0, so the request goes out without a data
        // stage and success is a return of 0.
        QByteArray none;
        return control(0x21, dfuRequest, 0, &none);
    }
    // A DfuSe command carried out: DNLOAD, the busy GETSTATUS, then the final one.
    Status command(const QByteArray &cmd);
    QByteArray flash(uint32_t offset, int length);
    bool fillFlash(uint32_t offset, const QByteArray &bytes);

    // The emulated device lives in this directory: the tool gets the path with --state, the
    // library side through the environment variable set in init(). Both must name the same place,
    // or knobs set by the tool would not reach the device under test.
    std::unique_ptr<QTemporaryDir> state;
    libusb_context *ctx = nullptr;
    libusb_device_handle *handle = nullptr;
};

// The order matters: the environment variable has to be set before libusb_init() and before the
// device is used, and the device has to be added before open() can find it in the list.
void TestUsbEmu::init() {
    state = std::make_unique<QTemporaryDir>();
    QVERIFY(state->isValid());
    qputenv("KELVANE_USBEMU_STATE", QFile::encodeName(state->path()));
    QCOMPARE(libusb_init(&ctx), 0);
    QVERIFY(emu({QStringLiteral("add"), serialText}));
    handle = open();
    QVERIFY(handle);
    // Interface 0 is claimed for this first handle. Tests that open the device again go on without
    // a claim, since they send nothing but control transfers.
    QCOMPARE(libusb_claim_interface(handle, 0), 0);
}

// Releases in the reverse order of init(): the handle before its context, and the directory last,
// once nothing uses it any more. A test that closes the handle itself must set it to another
// handle or to nullptr, otherwise it would be closed twice here.
void TestUsbEmu::cleanup() {
    if (handle)
        libusb_close(handle);
    handle = nullptr;
    libusb_exit(ctx);
    ctx = nullptr;
    state.reset();
}

bool TestUsbEmu::emu(const QStringList &args, QByteArray *out) {
    QProcess p;
    p.start(qEnvironmentVariable("KELVANE_USBEMU_TOOL"),
            QStringList{QStringLiteral("--state"), state->path()} + args);
    // The limit of 10 s is longer than the 5000 ms the tests pass to the tool's wait command, so a
    // wait that runs out can report that itself before the process is given up.
    if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit)
        return false;
    // Filled before the exit code is looked at, so a caller sees the output of a failed command as
    // well. Trimming drops the last line end: a path compares equal to "1-1", and splitting a list
    // of two devices at line ends gives two entries, not three.
    if (out)
        *out = p.readAllStandardOutput().trimmed();
    return p.exitCode() == 0;
}

// Walks the bus and opens one device after the other, because the serial can be read only through
// an open handle. Candidates that do not match are closed at once.
libusb_device_handle *TestUsbEmu::open(const char *which) {
    libusb_device **list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    libusb_device_handle *h = nullptr;
    // The search ends with the first match, so among several devices with one serial the first in
    // the list is taken. A negative count from a failed listing skips the loop.
    for (ssize_t i = 0; i < n && !h; ++i) {
        libusb_device_handle *candidate = nullptr;
        if (libusb_open(list[i], &candidate) != 0)
            continue;
        unsigned char s[64];
        libusb_device_descriptor d;
        libusb_get_device_descriptor(list[i], &d);
        // The buffer is compared only after a positive length, since it is not filled when the
        // read fails.
        if (libusb_get_string_descriptor_ascii(candidate, d.iSerialNumber, s, sizeof s) > 0 &&
            qstrcmp(reinterpret_cast<char *>(s), which) == 0)
            h = candidate;
        else
            libusb_close(candidate);
    }
    // Drops the references the list holds. The open handle keeps a reference of its own to its
    // device, so it stays usable after the list is gone.
    libusb_free_device_list(list, 1);
    return h;
}

// Common path of the DFU requests: wIndex 0 addresses interface 0, and the size of data is the
// transfer length. For an IN request data must be sized beforehand and is overwritten. Returns the
// number of bytes moved or a negative libusb error.
int TestUsbEmu::control(uint8_t type, uint8_t request, uint16_t value, QByteArray *data) {
    return libusb_control_transfer(handle, type, request, value, 0,
                                   reinterpret_cast<unsigned char *>(data->data()),
                                   uint16_t(data->size()), 1000);
}

// Request type 0x21 is host to device, class, interface. The copy is there because control() takes
// a writable buffer. Empty data makes a zero-length download, which leave() uses to send the
// device out of DFU mode.
int TestUsbEmu::dnload(uint16_t block, const QByteArray &data) {
    QByteArray copy = data;
    return control(0x21, 1, block, &copy);
}

// The result may be shorter than asked for, when the memory ends inside the block. An error also
// gives an empty array, so a caller that must tell a refusal from an empty block passes rc.
QByteArray TestUsbEmu::upload(uint16_t block, int length, int *rc) {
    QByteArray data(length, 0);
    const int r = control(0xa1, 2, block, &data);
    if (rc)
        *rc = r;
    return r < 0 ? QByteArray() : data.left(r);
}

// GETSTATUS is not a plain query. After an accepted download the first one reports dfuDNBUSY and
// has the work carried out, the next one gives the outcome. Leaving it out or adding one changes
// what the device does, so the calls whose result the tests ignore are needed too.
Status TestUsbEmu::status() {
    QByteArray b(6, 0);
    Status s;
    s.rc = control(0xa1, 3, 0, &b);
    if (s.rc == 6) {
        s.status = uchar(b[0]);
        // The poll time is 24 bits, lowest byte first. 700 ms arrives as BC 02 00: 188 + 2 * 256 =
        // 700.
        s.poll = uchar(b[1]) | uchar(b[2]) << 8 | uchar(b[3]) << 16;
        s.state = uchar(b[4]);
    }
    return s;
}

// Success ends in dfuDNLOAD_IDLE, from where further downloads may follow but an upload needs an
// abort() first. The poll time is not waited for, and the busy reply that carries it is dropped;
// pollTimeouts() sends its own sequence for that reason.
Status TestUsbEmu::command(const QByteArray &cmd) {
    Status s;
    s.rc = dnload(0, cmd);
    // The download itself was refused: the caller gets its code in rc, with status and state still
    // -1.
    if (s.rc != cmd.size())
        return s;
    const Status busy = status();
    // No busy phase means there is no second reply to fetch, so the first one, with its error if
    // it has one, is the result.
    if (busy.state != usbemu::dfuDNBUSY)
        return busy;
    return status();
}

// Reads the flash through the tool and not over USB, so a check neither moves the DFU state
// machine nor needs a live handle. The offset counts from the start of flash: 0x4000 here is
// 0x08004000 on the bus. A failed dump gives an empty array, which fails the comparison.
QByteArray TestUsbEmu::flash(uint32_t offset, int length) {
    const QString file = state->filePath(QStringLiteral("dump.bin"));
    // Without this a dump left by an earlier call in the same test could be read as the new one.
    QFile::remove(file);
    if (!emu({QStringLiteral("dump"), serialText, QStringLiteral("flash"), file}))
        return QByteArray();
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll().mid(int(offset), length) : QByteArray();
}

// Sets up flash contents through the tool, without DFU requests. The offset counts from the start
// of flash, as in flash(), and is passed in decimal.
bool TestUsbEmu::fillFlash(uint32_t offset, const QByteArray &bytes) {
    const QString file = state->filePath(QStringLiteral("fill.bin"));
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return false;
    // Closing writes out what QFile still buffers; the tool is another process and would otherwise
    // find a short file.
    f.close();
    return emu({QStringLiteral("fill"), serialText, QStringLiteral("flash"), file,
                QString::number(offset)});
}

void TestUsbEmu::identity() {
    libusb_device **list = nullptr;
    QCOMPARE(libusb_get_device_list(ctx, &list), ssize_t(1));
    libusb_device *dev = list[0];
    libusb_device_descriptor d;
    QCOMPARE(libusb_get_device_descriptor(dev, &d), 0);
    QCOMPARE(d.idVendor, uint16_t(0x0483));
    QCOMPARE(d.idProduct, uint16_t(0xdf11));
    QCOMPARE(d.bcdDevice, uint16_t(0x2200));
    QCOMPARE(d.bNumConfigurations, uint8_t(1));

    unsigned char text[128];
    // String index 0 holds the list of languages: length 4, type 3, then 0x0409 (US English) with
    // its low byte first.
    QCOMPARE(libusb_get_string_descriptor(handle, 0, 0, text, sizeof text), 4);
    QCOMPARE(QByteArray(reinterpret_cast<char *>(text), 4), QByteArray("\x04\x03\x09\x04", 4));
    // Reads into the shared buffer and returns a copy, so one result stays intact when the next
    // string is read. A failed read gives an empty array, not a negative length.
    const auto ascii = [&](uint8_t index) {
        const int n = libusb_get_string_descriptor_ascii(handle, index, text, sizeof text);
        return n < 0 ? QByteArray() : QByteArray(reinterpret_cast<char *>(text), n);
    };
    QCOMPARE(ascii(d.iManufacturer), QByteArray("STMicroelectronics"));
    QCOMPARE(ascii(d.iProduct), QByteArray("STM32  BOOTLOADER"));
    QCOMPARE(ascii(d.iSerialNumber), QByteArray(serial));

    libusb_config_descriptor *c = nullptr;
    QCOMPARE(libusb_get_config_descriptor(dev, 0, &c), 0);
    QCOMPARE(c->bNumInterfaces, uint8_t(1));
    QCOMPARE(c->interface[0].num_altsetting, 4);
    // Hosts work out the sector layout from these strings, so they must match to the character.
    // The flash has 4 * 16K + 64K + 7 * 128K = 1024K, the same borders eraseSector_data() uses;
    // the OTP area has 512 + 16 = 528 bytes.
    const QByteArray names[] = {"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg",
                                "@Option Bytes  /0x1FFFC000/01*016 e",
                                "@OTP Memory /0x1FFF7800/01*512 e,01*016 e",
                                "@Device Feature/0xFFFF0000/01*004 e"};
    // Collects the extra bytes of the four alternate settings. Comparing the sum after the loop
    // shows that the functional descriptor occurs once in the whole interface, without fixing
    // which setting carries it.
    QByteArray extra;
    for (int alt = 0; alt < 4; ++alt) {
        const libusb_interface_descriptor &a = c->interface[0].altsetting[alt];
        QCOMPARE(a.bAlternateSetting, uint8_t(alt));
        QCOMPARE(a.bInterfaceClass, uint8_t(0xfe));
        QCOMPARE(a.bInterfaceSubClass, uint8_t(0x01));
        QCOMPARE(a.bInterfaceProtocol, uint8_t(0x02));
        QCOMPARE(ascii(a.iInterface), names[alt]);
        extra += QByteArray(reinterpret_cast<const char *>(a.extra), a.extra_length);
    }
    // The extra bytes belong to the configuration descriptor, so they had to be copied before this
    // call.
    libusb_free_config_descriptor(c);
    libusb_free_device_list(list, 1);
    // bmAttributes 0x0B, wDetachTimeOut 255, wTransferSize 2048, bcdDFUVersion 0x011A.
    QCOMPARE(extra, QByteArray("\x09\x21\x0b\xff\x00\x00\x08\x1a\x01", 9));
}

// Reading block 0 lists the supported command bytes. The reply has the full length asked for, so
// the device waits for more reads in dfuUPLOAD_IDLE; otpLockBytes() shows the short reply that
// ends in dfuIDLE.
void TestUsbEmu::commandList() {
    QCOMPARE(upload(0, 4), QByteArray("\x00\x21\x41\x92", 4));
    QCOMPARE(status().state, int(usbemu::dfuUPLOAD_IDLE));
}

void TestUsbEmu::commandReportsBusyFirst() {
    QCOMPARE(dnload(0, addressCommand(0x08000000)), 5);
    const Status busy = status();
    QCOMPARE(busy.state, int(usbemu::dfuDNBUSY));
    QCOMPARE(busy.status, int(usbemu::statusOK));
    const Status done = status();
    QCOMPARE(done.state, int(usbemu::dfuDNLOAD_IDLE));
    QCOMPARE(done.status, int(usbemu::statusOK));
}

void TestUsbEmu::dataBlocksFollowThePointer() {
    // The way of hosts that set the address once: blocks 2, 3, ... follow each other.
    QCOMPARE(command(addressCommand(0x08004000)).state, int(usbemu::dfuDNLOAD_IDLE));
    // Block n goes to the pointer + (n - 2) * 2048: block 2 lands at 0x08004000 and block 3 at
    // 0x08004800, without a new address command in between.
    const QByteArray a(2048, char(0x11)), b(2048, char(0x22));
    QCOMPARE(dnload(2, a), 2048);
    QCOMPARE(status().state, int(usbemu::dfuDNBUSY));
    QCOMPARE(status().state, int(usbemu::dfuDNLOAD_IDLE));
    QCOMPARE(dnload(3, b), 2048);
    status();
    QCOMPARE(status().state, int(usbemu::dfuDNLOAD_IDLE));
    QCOMPARE(flash(0x4000, 4096), a + b);
    // An upload is refused in dfuDNLOAD_IDLE, so the device has to go back to dfuIDLE first. The
    // address command that follows enters dfuDNLOAD_IDLE again and needs an abort of its own.
    QCOMPARE(abort(), 0);
    QCOMPARE(command(addressCommand(0x08004000)).state, int(usbemu::dfuDNLOAD_IDLE));
    QCOMPARE(abort(), 0);
    // Block 3 is read before block 2 to show that the block number decides the address, not the
    // order of the requests.
    QCOMPARE(upload(3, 2048), b);
    QCOMPARE(upload(2, 2048), a);
    QCOMPARE(status().state, int(usbemu::dfuUPLOAD_IDLE));
}

// Programming can turn a 1 into a 0 but not back, so the result is the AND of old and new: 0xf0 &
// 0x3c = 0x30. A plain overwrite would leave 0x3c.
void TestUsbEmu::programmingOnlyClearsBits() {
    QVERIFY(fillFlash(0x8000, QByteArray(16, char(0xf0))));
    QCOMPARE(command(addressCommand(0x08008000)).state, int(usbemu::dfuDNLOAD_IDLE));
    QCOMPARE(dnload(2, QByteArray(16, char(0x3c))), 16);
    status();
    QCOMPARE(status().state, int(usbemu::dfuDNLOAD_IDLE));
    QCOMPARE(flash(0x8000, 16), QByteArray(16, char(0x30)));
}

// The address is a bus address, start and size describe the expected sector as offsets in flash.
// 0x0800C123 lies between 0xC000 and 0xFFFF, so the whole 16K sector goes although the address is
// not its start.
void TestUsbEmu::eraseSector_data() {
    QTest::addColumn<uint>("address");
    QTest::addColumn<uint>("start");
    QTest::addColumn<uint>("size");
    QTest::newRow("sector 0") << 0x08000000u << 0x0000u << 0x4000u;
    QTest::newRow("inside sector 3") << 0x0800C123u << 0xC000u << 0x4000u;
    QTest::newRow("64K sector 4") << 0x08010000u << 0x10000u << 0x10000u;
    QTest::newRow("last byte of sector 4") << 0x0801FFFFu << 0x10000u << 0x10000u;
    QTest::newRow("128K sector 5") << 0x08020000u << 0x20000u << 0x20000u;
    QTest::newRow("128K sector 11") << 0x080E0000u << 0xE0000u << 0x20000u;
}

void TestUsbEmu::eraseSector() {
    QFETCH(uint, address);
    QFETCH(uint, start);
    QFETCH(uint, size);
    // With the flash full of zeros, a byte of 0xff can come only from the erase.
    QVERIFY(fillFlash(0, QByteArray(int(usbemu::flashSize), 0)));
    const Status s = command(eraseCommand(address));
    QCOMPARE(s.state, int(usbemu::dfuDNLOAD_IDLE));
    QCOMPARE(s.status, int(usbemu::statusOK));
    const QByteArray all = flash(0, int(usbemu::flashSize));
    QCOMPARE(all.size(), int(usbemu::flashSize));
    QCOMPARE(all.mid(int(start), int(size)), QByteArray(int(size), char(0xff)));
    // The line above proves that the sector is blank; this count proves that nothing outside it
    // was touched, since one more erased byte would raise the number above size.
    QCOMPARE(all.count(char(0xff)), int(size));
}

void TestUsbEmu::massErase() {
    QVERIFY(fillFlash(0, QByteArray(int(usbemu::flashSize), 0)));
    // The command byte without an address erases the whole flash. As in eraseSector(), the zeros
    // written first make sure that the 0xff bytes are the work of the erase.
    QCOMPARE(command(QByteArray(1, char(0x41))).state, int(usbemu::dfuDNLOAD_IDLE));
    QCOMPARE(flash(0, int(usbemu::flashSize)), QByteArray(int(usbemu::flashSize), char(0xff)));
}

// There are two ways to be refused. A well-formed download is accepted, so rc is its length, and
// fails when GETSTATUS has it carried out; those steps call status() once themselves. A request
// that is wrong in its form or in the current state stalls at once with the pipe error.
void TestUsbEmu::refusals_data() {
    QTest::addColumn<Step>("step");
    QTest::addColumn<int>("rc");
    QTest::addColumn<int>("expectedStatus");
    // The column is declared as int and QTest checks the type of each value streamed in, so the
    // libusb enumerator is converted first. The casts on the status codes serve the same end.
    const int pipe = LIBUSB_ERROR_PIPE;
    // The steps capture this and not the handle: the data function runs before init(), when no
    // device is open yet, and the handle is looked up when the step is called.
    QTest::newRow("set address outside every memory") << Step([this] {
        const int rc = dnload(0, addressCommand(0x20000000));
        status();
        return rc;
    }) << 5 << int(usbemu::errTARGET);
    QTest::newRow("erase OTP") << Step([this] {
        const int rc = dnload(0, eraseCommand(0x1FFF7800));
        status();
        return rc;
    }) << 5 << int(usbemu::errTARGET);
    QTest::newRow("write option bytes") << Step([this] {
        command(addressCommand(0x1FFFC000));
        const int rc = dnload(2, QByteArray(16, 0));
        status();
        return rc;
    }) << 16 << int(usbemu::errTARGET);
    // From 0x080FFC00 only 1024 bytes are left before the flash ends at 0x08100000, so a block of
    // 2048 bytes runs past the end.
    QTest::newRow("write past the end of flash") << Step([this] {
        command(addressCommand(0x080FFC00));
        const int rc = dnload(2, QByteArray(2048, 0));
        status();
        return rc;
    }) << 2048 << int(usbemu::errTARGET);
    // Block 3 from 0x080FF800 starts at 0x080FF800 + 2048 = 0x08100000, the first address behind
    // the flash.
    QTest::newRow("read past the end of flash") << Step([this] {
        command(addressCommand(0x080FF800));
        abort();
        int rc = 0;
        upload(3, 2048, &rc);
        return rc;
    }) << pipe << int(usbemu::errTARGET);
    QTest::newRow("unknown command")
        << Step([this] { return dnload(0, QByteArray(1, char(0x55))); }) << pipe
        << int(usbemu::errSTALLEDPKT);
    // Block 0 carries commands and data starts at block 2, so block 1 has no meaning.
    QTest::newRow("block 1") << Step([this] { return dnload(1, QByteArray(4, 0)); }) << pipe
                             << int(usbemu::errSTALLEDPKT);
    // The abort() that would bring the device back to dfuIDLE is left out on purpose.
    QTest::newRow("upload in dfuDNLOAD-IDLE") << Step([this] {
        command(addressCommand(0x08000000));
        int rc = 0;
        upload(2, 2048, &rc);
        return rc;
    }) << pipe << int(usbemu::errSTALLEDPKT);
    // The same request ends DFU mode when it comes in dfuDNLOAD_IDLE, as leave() shows; here no
    // download went before it.
    QTest::newRow("zero-length download in dfuIDLE")
        << Step([this] { return dnload(2, QByteArray()); }) << pipe << int(usbemu::errSTALLEDPKT);
    QTest::newRow("block bigger than the transfer size")
        << Step([this] { return dnload(2, QByteArray(4096, 0)); }) << pipe
        << int(usbemu::errSTALLEDPKT);
}

void TestUsbEmu::refusals() {
    QFETCH(Step, step);
    QFETCH(int, rc);
    QFETCH(int, expectedStatus);
    // The step must stop before the reply that shows the error, because the GETSTATUS after it is
    // the one checked here.
    QCOMPARE(step(), rc);
    Status s = status();
    QCOMPARE(s.state, int(usbemu::dfuERROR));
    QCOMPARE(s.status, expectedStatus);
    // CLRSTATUS is the way out of dfuERROR.
    QCOMPARE(clearStatus(), 0);
    s = status();
    QCOMPARE(s.state, int(usbemu::dfuIDLE));
    QCOMPARE(s.status, int(usbemu::statusOK));
}

// The OTP area has 512 data bytes in blocks of 32, followed by 16 lock bytes, one for each block.
// A lock byte of 0 closes its block to further writes. The lock byte of block 0 is at 0x1FFF7800 +
// 512 = 0x1FFF7A00.
void TestUsbEmu::otpLockBytes() {
    const auto write = [this](uint32_t address, const QByteArray &data) {
        command(addressCommand(address));
        dnload(2, data);
        status();
        return status();
    };
    QCOMPARE(write(0x1FFF7800, QByteArray(32, char(0x5a))).status, int(usbemu::statusOK));
    QCOMPARE(write(0x1FFF7A00, QByteArray(1, 0)).status, int(usbemu::statusOK)); // lock block 0
    const Status locked = write(0x1FFF7800, QByteArray(32, 0));
    QCOMPARE(locked.state, int(usbemu::dfuERROR));
    QCOMPARE(locked.status, int(usbemu::errWRITE));
    // The next address command would be refused while the device is in dfuERROR.
    clearStatus();
    // 0x1FFF7820 is 32 bytes further on, in block 1, whose lock byte is still 0xff.
    QCOMPARE(write(0x1FFF7820, QByteArray(32, char(0xa5))).status, int(usbemu::statusOK));

    command(addressCommand(0x1FFF7800));
    abort();
    const QByteArray otp = upload(2, 2048);
    QCOMPARE(otp.size(), int(usbemu::otpSize)); // short block: the area ends there
    // Block 0 still holds 0x5a, so the refused write of zeros changed nothing, and block 1 took
    // its data.
    QCOMPARE(otp.left(64), QByteArray(32, char(0x5a)) + QByteArray(32, char(0xa5)));
    QCOMPARE(otp.mid(512), QByteArray(1, 0) + QByteArray(15, char(0xff)));
    // A reply shorter than the request ends the upload, so the device is back in dfuIDLE without
    // an abort.
    QCOMPARE(status().state, int(usbemu::dfuIDLE));
}

void TestUsbEmu::leave_data() {
    QTest::addColumn<bool>("stayInApp");
    QTest::newRow("comes back in DFU mode") << false;
    QTest::newRow("stays in its application") << true;
}

// The zero-length download after an address command asks the device to leave DFU mode. The next
// GETSTATUS still answers, with dfuMANIFEST, and after it the device is off the bus. Depending on
// stay_in_app it comes back under a new address or remains in its application.
void TestUsbEmu::leave() {
    QFETCH(bool, stayInApp);
    QVERIFY(emu({QStringLiteral("set"), serialText, QStringLiteral("reenum_ms=100"),
                 QStringLiteral("stay_in_app=%1").arg(int(stayInApp))}));
    QByteArray before;
    QVERIFY(emu({QStringLiteral("get"), serialText, QStringLiteral("address")}, &before));
    QCOMPARE(command(addressCommand(0x08000000)).state, int(usbemu::dfuDNLOAD_IDLE));
    QCOMPARE(dnload(2, QByteArray()), 0);
    const Status manifest = status();
    QCOMPARE(manifest.state, int(usbemu::dfuMANIFEST));
    QCOMPARE(manifest.status, int(usbemu::statusOK));
    // Off the bus: this enumeration is over, whatever comes back.
    QCOMPARE(status().rc, int(LIBUSB_ERROR_NO_DEVICE));
    // The handle of the ended enumeration answers nothing more but still has to be closed. It is
    // set to nullptr because one row opens no new one and cleanup() would close the old one again.
    libusb_close(handle);
    handle = nullptr;
    QByteArray where, after;
    if (stayInApp) {
        QVERIFY(emu({QStringLiteral("get"), serialText, QStringLiteral("where")}, &where));
        QCOMPARE(where, QByteArray("application"));
        // A device that runs its application must not be found as a boot-loader.
        QVERIFY(!open());
    } else {
        QVERIFY(emu({QStringLiteral("wait"), serialText, QStringLiteral("5000")}));
        QVERIFY(emu({QStringLiteral("get"), serialText, QStringLiteral("address")}, &after));
        QVERIFY(after != before);
        handle = open();
        QVERIFY(handle);
        QCOMPARE(status().state, int(usbemu::dfuIDLE));
    }
}

// With drop_on_leave the device goes one step earlier than in leave(): the GETSTATUS that would
// report dfuMANIFEST already fails. A host must be able to take this for a leave too.
void TestUsbEmu::dropOnLeave() {
    QVERIFY(emu({QStringLiteral("set"), serialText, QStringLiteral("drop_on_leave=1"),
                 QStringLiteral("reenum_ms=0")}));
    command(addressCommand(0x08000000));
    QCOMPARE(dnload(2, QByteArray()), 0);
    QCOMPARE(status().rc, int(LIBUSB_ERROR_NO_DEVICE));
    libusb_close(handle);
    handle = nullptr;
    QVERIFY(emu({QStringLiteral("wait"), serialText, QStringLiteral("5000")}));
}

void TestUsbEmu::vanishAfterBlocks_data() {
    QTest::addColumn<bool>("download");
    // Passed on as replug_ms: 0 brings the device back without a delay, -1 leaves it unplugged.
    QTest::addColumn<QString>("replug");
    QTest::addColumn<QByteArray>("whereAfter");
    QTest::newRow("download, comes back") << true << "0" << QByteArray("present");
    QTest::newRow("upload, comes back") << false << "0" << QByteArray("present");
    QTest::newRow("download, stays unplugged") << true << "-1" << QByteArray("unplugged");
}

// With the knob at 2, two data blocks pass and the third finds no device. The address command sent
// before them is a download as well but does not count, or the block with number 3 would already
// fail.
void TestUsbEmu::vanishAfterBlocks() {
    QFETCH(bool, download);
    QFETCH(QString, replug);
    QFETCH(QByteArray, whereAfter);
    QVERIFY(emu({QStringLiteral("set"), serialText, QStringLiteral("vanish_after_blocks=2"),
                 QStringLiteral("replug_ms=") + replug}));
    command(addressCommand(0x08000000));
    if (!download)
        abort();
    // Moves one data block and returns the code of the request itself. A download needs both
    // GETSTATUS calls to be programmed and to return to dfuDNLOAD_IDLE for the next block.
    const auto block = [&](uint16_t n) {
        int rc = 0;
        if (download) {
            rc = dnload(n, QByteArray(64, 0));
            status();
            status();
        } else {
            upload(n, 64, &rc);
        }
        return rc;
    };
    QCOMPARE(block(2), 64);
    QCOMPARE(block(3), 64);
    QCOMPARE(block(4), int(LIBUSB_ERROR_NO_DEVICE));
    QByteArray where;
    if (whereAfter == "present")
        QVERIFY(emu({QStringLiteral("wait"), serialText, QStringLiteral("5000")}));
    QVERIFY(emu({QStringLiteral("get"), serialText, QStringLiteral("where")}, &where));
    QCOMPARE(where, whereAfter);
    // The tool's get fails for a knob that is no longer set: it was used up when the device
    // vanished, so the device that comes back works normally.
    QVERIFY(!emu(
        {QStringLiteral("get"), serialText, QStringLiteral("vanish_after_blocks")})); // once only
}

// Programming time grows with the block: 104 ms for 2048 bytes, 52 ms for 1024. poll_ms is added
// to the time of the operation and does not replace it, so the last row expects 700 + 104 = 804.
void TestUsbEmu::pollTimeouts_data() {
    QTest::addColumn<QStringList>("knobs");
    QTest::addColumn<QByteArray>("cmd");
    QTest::addColumn<int>("poll");
    const QByteArray data = QByteArray(2048, 0);
    const QByteArray mass(1, char(0x41));
    QTest::newRow("fast block") << QStringList() << data << 0;
    QTest::newRow("fast erase") << QStringList() << eraseCommand(0x08020000) << 0;
    QTest::newRow("real 2048-byte block")
        << QStringList{QStringLiteral("timing=real")} << data << 104;
    QTest::newRow("real 1024-byte block")
        << QStringList{QStringLiteral("timing=real")} << data.left(1024) << 52;
    QTest::newRow("real 16K erase")
        << QStringList{QStringLiteral("timing=real")} << eraseCommand(0x08000000) << 250;
    QTest::newRow("real 64K erase")
        << QStringList{QStringLiteral("timing=real")} << eraseCommand(0x08010000) << 550;
    QTest::newRow("real 128K erase")
        << QStringList{QStringLiteral("timing=real")} << eraseCommand(0x08020000) << 1000;
    QTest::newRow("real mass erase") << QStringList{QStringLiteral("timing=real")} << mass << 8000;
    QTest::newRow("slow device") << QStringList{QStringLiteral("poll_ms=700")} << data << 700;
    QTest::newRow("slow device, real timing")
        << QStringList{QStringLiteral("poll_ms=700"), QStringLiteral("timing=real")} << data << 804;
}

// The poll time is only reported and compared; the test does not sleep for it. It stands in the
// first GETSTATUS after the download, so that reply is checked directly.
void TestUsbEmu::pollTimeouts() {
    QFETCH(QStringList, knobs);
    QFETCH(QByteArray, cmd);
    QFETCH(int, poll);
    if (!knobs.isEmpty())
        QVERIFY(emu(QStringList{QStringLiteral("set"), serialText} + knobs));
    QVERIFY(command(addressCommand(0x08000000)).status == usbemu::statusOK);
    // The column holds either a data block or a command. Size tells them apart, as the commands
    // used here have 1 or 5 bytes; data goes to block 2, a command to block 0.
    const bool data = cmd.size() >= 1024;
    QCOMPARE(dnload(data ? 2 : 0, cmd), cmd.size());
    const Status busy = status();
    QCOMPARE(busy.state, int(usbemu::dfuDNBUSY));
    QCOMPARE(busy.poll, poll);
}

// Follows a protected device through its release: a read is refused, Read Unprotect wipes the
// flash and drops the protection, and the device leaves the bus. The flash is filled first so that
// the blank result at the end proves the wipe.
void TestUsbEmu::readProtection() {
    QVERIFY(fillFlash(0, QByteArray(4096, 0x12)));
    QVERIFY(emu({QStringLiteral("set"), serialText, QStringLiteral("read_protected=1"),
                 QStringLiteral("reenum_ms=0")}));
    command(addressCommand(0x08000000));
    abort();
    int rc = 0;
    upload(2, 2048, &rc);
    QCOMPARE(rc, int(LIBUSB_ERROR_PIPE));
    const Status refused = status();
    QCOMPARE(refused.state, int(usbemu::dfuERROR));
    QCOMPARE(refused.status, int(usbemu::errVENDOR));
    clearStatus();
    // Read unprotect: the flash is wiped and the device starts over without protection.
    QCOMPARE(dnload(0, QByteArray(1, char(0x92))), 1);
    QCOMPARE(status().state, int(usbemu::dfuDNBUSY));
    QCOMPARE(status().rc, int(LIBUSB_ERROR_NO_DEVICE));
    // The get fails because the knob is gone. The flash check after it goes through the tool, so
    // it works although this handle is dead.
    QVERIFY(!emu({QStringLiteral("get"), serialText, QStringLiteral("read_protected")}));
    QCOMPARE(flash(0, 4096), QByteArray(4096, char(0xff)));
}

void TestUsbEmu::readProtectionCoversEveryMemory_data() {
    QTest::addColumn<uint>("address");
    QTest::newRow("flash") << 0x08000000u;
    QTest::newRow("OTP area") << 0x1FFF7800u;
    QTest::newRow("option bytes") << 0x1FFFC000u;
}

// Under readout protection the address pointer may still be set; the read of any memory is
// refused with a stall and dfuERROR/errVENDOR.
void TestUsbEmu::readProtectionCoversEveryMemory() {
    QFETCH(uint, address);
    QVERIFY(emu({QStringLiteral("set"), serialText, QStringLiteral("read_protected=1")}));
    const Status set = command(addressCommand(address));
    QCOMPARE(set.state, int(usbemu::dfuDNLOAD_IDLE));
    QCOMPARE(abort(), 0);
    int rc = 0;
    QCOMPARE(upload(2, 16, &rc), QByteArray());
    QCOMPARE(rc, int(LIBUSB_ERROR_PIPE));
    const Status refused = status();
    QCOMPARE(refused.state, int(usbemu::dfuERROR));
    QCOMPARE(refused.status, int(usbemu::errVENDOR));
}

void TestUsbEmu::errorAtBlock_data() {
    QTest::addColumn<QStringList>("knobs");
    QTest::addColumn<bool>("download");
    // Counted from 1 among the data blocks, not by wValue: the second block is sent with wValue 3.
    QTest::addColumn<int>("failing"); // the data block that fails, 0: none
    QTest::addColumn<bool>("again");  // it fails again through a new handle
    QTest::newRow("write, every time")
        << QStringList{QStringLiteral("error_at_block=2")} << true << 2 << true;
    QTest::newRow("write, once") << QStringList{QStringLiteral("error_at_block_once=2")} << true
                                 << 2 << false;
    QTest::newRow("read, every time")
        << QStringList{QStringLiteral("error_at_block=2")} << false << 2 << true;
    QTest::newRow("read, once") << QStringList{QStringLiteral("error_at_block_once=2")} << false
                                << 2 << false;
    QTest::newRow("write, errors in reads only")
        << QStringList{QStringLiteral("error_at_block=2"), QStringLiteral("error_in=upload")}
        << true << 0 << false;
    QTest::newRow("read, errors in writes only")
        << QStringList{QStringLiteral("error_at_block=2"), QStringLiteral("error_in=download")}
        << false << 0 << false;
}

// Data blocks are counted per open handle: the one named fails, those before it do not, and
// through a new handle the count starts over.
void TestUsbEmu::errorAtBlock() {
    QFETCH(QStringList, knobs);
    QFETCH(bool, download);
    QFETCH(int, failing);
    QFETCH(bool, again);
    QVERIFY(emu(QStringList{QStringLiteral("set"), serialText} + knobs));
    const QByteArray data(64, char(0x5a));
    // Moves data block wValue n; the return code of the request, the state after it.
    const auto block = [&](uint16_t n) {
        int rc = 0;
        if (download) {
            rc = dnload(n, data);
            status(); // dfuDNBUSY: the block is programmed now
        } else {
            upload(n, 64, &rc);
        }
        Status s = status();
        // Replaces the code of GETSTATUS with that of the data request, which is where a failed
        // write and a failed read differ.
        s.rc = rc;
        return s;
    };
    // The first block of three that fails (0: none), the status and the request's code.
    const auto transfer = [&] {
        command(addressCommand(0x08000000));
        if (!download)
            abort();
        for (int n = 1; n <= 3; ++n) {
            const Status s = block(uint16_t(n + 1));
            if (s.state == usbemu::dfuERROR) {
                // Brings the device back to dfuIDLE, as the abort() after the loop does for a run
                // without errors, so that the next transfer can begin with its address command.
                clearStatus();
                return QVector<int>{n, s.status, s.rc};
            }
        }
        abort();
        return QVector<int>{0, 0, 0};
    };
    // A write is accepted with its full 64 bytes and fails while it is carried out, so its code is
    // the length with errWRITE. A read fails in the request itself, with a stall and errUNKNOWN.
    const QVector<int> fails =
        failing == 0 ? QVector<int>{0, 0, 0}
        : download   ? QVector<int>{failing, int(usbemu::errWRITE), int(data.size())}
                     : QVector<int>{failing, int(usbemu::errUNKNOWN), int(LIBUSB_ERROR_PIPE)};
    QCOMPARE(transfer(), fails);
    if (download && failing) { // a failed block is not programmed; the one before it is
        QCOMPARE(flash(0, 64), data);
        // The second block has wValue 3 and so begins at offset (3 - 2) * 2048 = 2048, although a
        // block here has only 64 bytes.
        QCOMPARE(flash(2048, 64), QByteArray(64, char(0xff)));
    }
    libusb_close(handle);
    handle = open();
    QVERIFY(handle);
    // The parentheses keep the commas inside the braces from being read as separators between
    // macro arguments.
    QCOMPARE(transfer(), again ? fails : (QVector<int>{0, 0, 0}));
}

// The DFU state belongs to the device, not to the handle. A host that opens a device after another
// program has failed on it must expect dfuERROR and clear it.
void TestUsbEmu::stateOutlivesTheHandle() {
    QCOMPARE(dnload(0, QByteArray(1, char(0x55))), int(LIBUSB_ERROR_PIPE));
    libusb_close(handle);
    handle = open();
    QVERIFY(handle);
    const Status s = status();
    QCOMPARE(s.state, int(usbemu::dfuERROR));
    QCOMPARE(s.status, int(usbemu::errSTALLEDPKT));
}

void TestUsbEmu::startsInError() {
    // The knob takes effect when the device enumerates, not on the running one, so the device is
    // plugged in again afterwards.
    QVERIFY(emu({QStringLiteral("set"), serialText, QStringLiteral("start_error=1")}));
    QVERIFY(emu({QStringLiteral("plug"), serialText}));
    QCOMPARE(status().rc, int(LIBUSB_ERROR_NO_DEVICE)); // plugged in anew
    libusb_close(handle);
    handle = open();
    QVERIFY(handle);
    QCOMPARE(status().state, int(usbemu::dfuERROR));
}

// Two devices are listed side by side under different addresses. Then one is replaced: the new
// serial takes over the flash contents of the old one, which stays in the list as unplugged.
void TestUsbEmu::severalDevices() {
    QVERIFY(fillFlash(0, QByteArray("image of the first device")));
    QVERIFY(emu({QStringLiteral("add"), QStringLiteral("0123456789AB")}));
    QByteArray list;
    QVERIFY(emu({QStringLiteral("list")}, &list));
    const QList<QByteArray> lines = list.split('\n');
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines[0].startsWith(QByteArray(serial) + " present address="));
    QVERIFY(lines[1].startsWith("0123456789AB present address="));
    QVERIFY(lines[0].mid(lines[0].indexOf('=')) != lines[1].mid(lines[1].indexOf('=')));
    libusb_device **devs = nullptr;
    QCOMPARE(libusb_get_device_list(ctx, &devs), ssize_t(2));
    libusb_free_device_list(devs, 1);

    QVERIFY(emu({QStringLiteral("replace"), serialText, QStringLiteral("4D4E4F505152")}));
    QCOMPARE(status().rc, int(LIBUSB_ERROR_NO_DEVICE)); // the old one is gone
    QVERIFY(emu({QStringLiteral("list")}, &list));
    QVERIFY(list.contains(QByteArray(serial) + " unplugged"));
    libusb_close(handle);
    handle = open("4D4E4F505152");
    QVERIFY(handle);
    command(addressCommand(0x08000000));
    abort();
    // The image has 25 characters, and the terminating zero of the literal was not written to the
    // flash.
    QCOMPARE(upload(2, 25), QByteArray("image of the first device"));
}

// Boot-loaders of one batch may report one serial: each is still a device of its own, on a
// port of its own.
void TestUsbEmu::oneSerialOnTwoPorts() {
    // The name given to the tool and the serial reported over USB are separate here: A and B
    // address the devices, while the descriptors of the three show one serial. The port is
    // accepted as "1-5" or simply as "6".
    QVERIFY(emu({QStringLiteral("add"), QStringLiteral("A"), QStringLiteral("--serial"), serialText,
                 QStringLiteral("--port"), QStringLiteral("1-5")}));
    QVERIFY(emu({QStringLiteral("add"), QStringLiteral("B"), QStringLiteral("--serial"), serialText,
                 QStringLiteral("--port"), QStringLiteral("6")}));
    QVERIFY(fillFlash(0, QByteArray("first")));
    libusb_device **list = nullptr;
    QCOMPARE(libusb_get_device_list(ctx, &list), ssize_t(3));
    QSet<int> ports, addresses;
    for (int i = 0; i < 3; ++i) {
        uint8_t port[7] = {};
        // A path of one number means that the device sits directly on a port of the bus, with no
        // hub in between.
        QCOMPARE(libusb_get_port_numbers(list[i], port, sizeof port), 1);
        QCOMPARE(libusb_get_bus_number(list[i]), uint8_t(1));
        ports.insert(port[0]);
        addresses.insert(libusb_get_device_address(list[i]));
        libusb_device_handle *h = nullptr;
        QCOMPARE(libusb_open(list[i], &h), 0);
        unsigned char text[64];
        const int n = libusb_get_string_descriptor_ascii(h, 3, text, sizeof text);
        libusb_close(h);
        // A failed read returns a negative number; taking 0 instead keeps it from being used as a
        // length and makes the comparison fail.
        QCOMPARE(QByteArray(reinterpret_cast<char *>(text), qMax(n, 0)), QByteArray(serial));
    }
    libusb_free_device_list(list, 1);
    QCOMPARE(ports, (QSet<int>{1, 5, 6}));
    QCOMPARE(addresses.size(), 3);
    QByteArray path, listed;
    QVERIFY(emu({QStringLiteral("get"), QStringLiteral("B"), QStringLiteral("path")}, &path));
    QCOMPARE(path, QByteArray("1-6"));
    QVERIFY(emu({QStringLiteral("list")}, &listed));
    // The line ends in the patterns fix the order too: A comes after the first device and, because
    // the output is trimmed, a line end behind its entry means that B follows.
    QVERIFY(listed.contains("\nA present address="));
    QVERIFY(listed.contains(" port=1-5 serial=" + QByteArray(serial) + "\n"));
    // Each keeps its own memory.
    QFile::remove(state->filePath(QStringLiteral("a.bin")));
    // The last argument limits the dump to 5 bytes, the length of the text in the first device. A
    // shared memory would show that text here instead of blank flash.
    QVERIFY(emu({QStringLiteral("dump"), QStringLiteral("A"), QStringLiteral("flash"),
                 state->filePath(QStringLiteral("a.bin")), QStringLiteral("5")}));
    QFile a(state->filePath(QStringLiteral("a.bin")));
    QVERIFY(a.open(QIODevice::ReadOnly));
    QCOMPARE(a.readAll(), QByteArray(5, char(0xff)));
}

// A device keeps its port while unplugged; one plugged in there meanwhile holds it.
void TestUsbEmu::portHeldWhilePlugged() {
    QVERIFY(emu({QStringLiteral("add"), QStringLiteral("0123456789AB")}));
    QByteArray path;
    QVERIFY(emu({QStringLiteral("get"), QStringLiteral("0123456789AB"), QStringLiteral("path")},
                &path));
    QCOMPARE(path, QByteArray("1-2")); // not port 1, which belongs to the first device
    QVERIFY(emu({QStringLiteral("unplug"), serialText}));
    QVERIFY(emu({QStringLiteral("add"), QStringLiteral("4D4E4F505152"), QStringLiteral("--port"),
                 QStringLiteral("1-1")}));
    // The port is held by the other device, so the plug must fail and leave this one unplugged;
    // once that device is pulled, the same call succeeds on the old port.
    QVERIFY(!emu({QStringLiteral("plug"), serialText}));
    QByteArray where;
    QVERIFY(emu({QStringLiteral("get"), serialText, QStringLiteral("where")}, &where));
    QCOMPARE(where, QByteArray("unplugged"));
    QVERIFY(emu({QStringLiteral("unplug"), QStringLiteral("4D4E4F505152")}));
    QVERIFY(emu({QStringLiteral("plug"), serialText}));
    QVERIFY(emu({QStringLiteral("get"), serialText, QStringLiteral("path")}, &path));
    QCOMPARE(path, QByteArray("1-1"));
}

// As after a hub reset: a new address on the same port, in DFU mode, with its state started
// over; the handle of the earlier enumeration is dead.
void TestUsbEmu::readdress() {
    QCOMPARE(dnload(0, QByteArray(1, char(0x55))), int(LIBUSB_ERROR_PIPE)); // now in dfuERROR
    QByteArray before, after, pathBefore, pathAfter;
    QVERIFY(emu({QStringLiteral("get"), serialText, QStringLiteral("address")}, &before));
    QVERIFY(emu({QStringLiteral("get"), serialText, QStringLiteral("path")}, &pathBefore));
    QVERIFY(emu({QStringLiteral("readdress"), serialText}));
    QCOMPARE(status().rc, int(LIBUSB_ERROR_NO_DEVICE));
    QVERIFY(emu({QStringLiteral("get"), serialText, QStringLiteral("address")}, &after));
    QVERIFY(emu({QStringLiteral("get"), serialText, QStringLiteral("path")}, &pathAfter));
    QVERIFY(after != before);
    QCOMPARE(pathAfter, pathBefore);
    libusb_close(handle);
    handle = open();
    QVERIFY(handle);
    // The address libusb reports must be the one the tool shows, so both sides see the same
    // enumeration.
    QCOMPARE(int(libusb_get_device_address(libusb_get_device(handle))), after.toInt());
    // The error provoked at the start is gone, unlike in stateOutlivesTheHandle(), where only the
    // handle was new.
    QCOMPARE(status().state, int(usbemu::dfuIDLE));
    // A device that is not on the bus cannot be reset.
    QVERIFY(emu({QStringLiteral("unplug"), serialText}));
    QVERIFY(!emu({QStringLiteral("readdress"), serialText}));
}

void TestUsbEmu::toolRefuses_data() {
    QTest::addColumn<QStringList>("args");
    QTest::newRow("unknown knob") << QStringList{QStringLiteral("set"), serialText,
                                                 QStringLiteral("colour=blue")};
    QTest::newRow("knob without value")
        << QStringList{QStringLiteral("set"), serialText, QStringLiteral("poll_ms")};
    // init() has already added a device under this name.
    QTest::newRow("device twice") << QStringList{QStringLiteral("add"), serialText};
    QTest::newRow("serialText that is no name")
        << QStringList{QStringLiteral("add"), QStringLiteral("../x")};
    QTest::newRow("unknown device") << QStringList{QStringLiteral("plug"), QStringLiteral("FFFF")};
    QTest::newRow("memory that is none") << QStringList{
        QStringLiteral("dump"), serialText, QStringLiteral("ram"), QStringLiteral("x.bin")};
    // The OTP area has 512 + 16 = 528 bytes, so 529 is the first length too many.
    QTest::newRow("dump longer than the memory")
        << QStringList{QStringLiteral("dump"), serialText, QStringLiteral("otp"),
                       QStringLiteral("x.bin"), QStringLiteral("529")};
    QTest::newRow("unknown command") << QStringList{QStringLiteral("frobnicate")};
    QTest::newRow("a port that is taken")
        << QStringList{QStringLiteral("add"), QStringLiteral("0123456789AB"),
                       QStringLiteral("--port"), QStringLiteral("1-1")};
    QTest::newRow("port 0") << QStringList{QStringLiteral("add"), QStringLiteral("0123456789AB"),
                                           QStringLiteral("--port"), QStringLiteral("1-0")};
    QTest::newRow("a port past 255")
        << QStringList{QStringLiteral("add"), QStringLiteral("0123456789AB"),
                       QStringLiteral("--port"), QStringLiteral("256")};
    QTest::newRow("a port on another bus")
        << QStringList{QStringLiteral("add"), QStringLiteral("0123456789AB"),
                       QStringLiteral("--port"), QStringLiteral("2-3")};
    // A string descriptor has at most 255 bytes, 2 of them header, and takes 2 bytes per
    // character: (255 - 2) / 2 gives 126, so 127 is the first length that does not fit.
    QTest::newRow("a serial longer than a string descriptor")
        << QStringList{QStringLiteral("add"), QStringLiteral("0123456789AB"),
                       QStringLiteral("--serial"), QString(127, QLatin1Char('S'))};
    QTest::newRow("a serial of two lines")
        << QStringList{QStringLiteral("set"), serialText, QStringLiteral("serial=AB\nCD")};
    QTest::newRow("readdress of an unknown device")
        << QStringList{QStringLiteral("readdress"), QStringLiteral("FFFF")};
}

// Besides the failure itself, this checks that a refused command leaves the existing device
// readable and on the bus.
void TestUsbEmu::toolRefuses() {
    QFETCH(QStringList, args);
    QVERIFY(!emu(args));
    QByteArray where;
    QVERIFY(emu({QStringLiteral("get"), serialText, QStringLiteral("where")}, &where));
    QCOMPARE(where, QByteArray("present"));
}

// Creates the main function with a QCoreApplication, so the tests run without a display. The moc
// file is included after it because the class with Q_OBJECT is defined in this source file and not
// in a header.
QTEST_GUILESS_MAIN(TestUsbEmu)
#include "tst_usbemu.moc"
