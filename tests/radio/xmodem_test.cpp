/*
 * Tests the XMODEM sender against lrzsz's rx and sx programs on pseudo-terminals, against the
 * simulated receiver, and against scripted receivers that answer one byte per read. The scripted
 * cases fix the opening rules, the block layout and checksums, the limit of 16 retries for blocks
 * and EOT, and the skipping of opening bytes queued before the first ACK. Each test builds a
 * random image. expect_image_with_fill then checks that what arrived is that image plus only PAD
 * bytes up to a block boundary. The threaded tests drive a whole simulated radio through its port.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "../support/random_bytes.h"
#include "xmodem.h"
#include "pty_pair.h"
#include "radio.h"
#include "xmodem_receiver.h"

using namespace xmodem;
namespace fs = std::filesystem;

namespace {

std::string random_image(size_t size, unsigned seed)
{
    std::string s = random_bytes(size, seed);
    s.back() = 0x55;  // so the fill after it cannot be mistaken for data
    return s;
}

// The received data is the image followed by nothing but fill up to the block boundary.
void expect_image_with_fill(const std::string& image, const std::string& received)
{
    // This rounds the image up to whole blocks. With 128-byte blocks, 1000 bytes round up to 1024.
    const size_t padded = (image.size() + BLOCK_SIZE - 1) / BLOCK_SIZE * BLOCK_SIZE;
    ASSERT_GE(received.size(), image.size());
    // A receiver may keep all, some or none of the fill, so any length from the image size to the
    // padded size passes.
    ASSERT_LE(received.size(), padded);
    EXPECT_TRUE(received.compare(0, image.size(), image) == 0);
    for (size_t i = image.size(); i < received.size(); ++i)
        ASSERT_EQ(static_cast<uint8_t>(received[i]), PAD) << i;
}

// lrzsz's receiver between two pseudo-terminals: it reads the sender's bytes from one and
// answers on the other. On exit rx flushes its terminal's queues, which on a single
// pseudo-terminal would drop its last ACK before the sender could read it.
class lrzsz_rx {
public:
    lrzsz_rx(const fs::path& out, bool crc)
    {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // rx reads the sender's bytes from to_rx_'s terminal and writes its answers to from_rx_'s
        // terminal. This object writes and reads the other ends of those two pairs.
        posix_spawn_file_actions_addopen(&fa, 0, to_rx_.slave_path().c_str(), O_RDWR | O_NOCTTY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, from_rx_.slave_path().c_str(), O_RDWR | O_NOCTTY, 0);
        // rx's messages go to /dev/null and stay out of the test output.
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // rx writes only below its working folder.
        posix_spawn_file_actions_addchdir_np(&fa, out.parent_path().c_str());
        // -c is added only in CRC mode, so rx then asks for CRC blocks instead of checksum blocks.
        std::vector<std::string> args{"rx", "-X", "-b", "-q"};
        if (crc)
            args.push_back("-c");
        // Only the file name is passed, because rx starts in the output folder.
        args.push_back(out.filename().string());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawnp looks rx up on PATH. If it is not installed, the constructor throws and the
        // test fails instead of waiting for a receiver.
        if (posix_spawnp(&pid_, "rx", &fa, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start rx (package lrzsz)");
        posix_spawn_file_actions_destroy(&fa);
    }
    ~lrzsz_rx()
    {
        // If exit_code was never called, for example after a failed assertion, rx is killed and
        // reaped so that no child outlives the test.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    int exit_code()
    {
        int st = 0;
        waitpid(pid_, &st, 0);
        // pid_ is set to -1 so the destructor neither kills nor waits for rx a second time. A
        // child ended by a signal reports -1.
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    xmodem_getc getc()
    {
        return [this](size_t n) {
            std::vector<uint8_t> b(n);
            // Each read waits up to 2 seconds. A timeout or an error becomes an empty vector,
            // which is the same empty reply a timed-out read gives in the scripted receiver.
            const int got = from_rx_.read(b.data(), n, 2000);
            b.resize(got > 0 ? static_cast<size_t>(got) : 0);
            return b;
        };
    }
    xmodem_putc putc()
    {
        // The whole length is reported as sent, or 0 when the write fails.
        return [this](const std::vector<uint8_t>& d) { return to_rx_.write(d.data(), d.size()) ? d.size() : 0; };
    }

private:
    sim::pty_pair to_rx_, from_rx_;
    pid_t pid_ = -1;
};

}  // namespace

TEST(XmodemSender, ImageArrivesWholeAtLrzszReceiver)
{
    struct {
        bool crc;
        size_t size;
    } cases[] = {
        {true, 1000},       // last block filled up
        {false, 1000},      // checksum mode
        {true, 128 * 300},  // block numbers wrap past 255
    };
    // All three cases share one folder, named by process id, which is removed at the end.
    const fs::path dir = fs::temp_directory_path() / ("xmodem_rx_" + std::to_string(getpid()));
    fs::create_directories(dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "crc " << c.crc << " size " << c.size);
        // Using the size as the seed gives each case different data.
        const std::string image = random_image(c.size, static_cast<unsigned>(c.size));
        const fs::path out = dir / ("image_" + std::to_string(c.crc) + "_" + std::to_string(c.size));
        lrzsz_rx rx(out, c.crc);
        std::istringstream in(image);
        EXPECT_TRUE(xmodem_send(in, rx.getc(), rx.putc()));
        // Exit code 0 shows that rx itself accepted the transfer, beyond the sender's own verdict.
        EXPECT_EQ(rx.exit_code(), 0);
        std::ifstream f(out, std::ios::binary);
        std::string received((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        expect_image_with_fill(image, received);
    }
    fs::remove_all(dir);
}

namespace {

// A receiver that answers from a script, one entry per read; -1 (or the end of the script)
// is a read that timed out.
struct scripted_receiver {
    explicit scripted_receiver(std::deque<int> r) : replies(std::move(r)) {}
    std::deque<int> replies;
    int reads = 0;
    std::vector<std::vector<uint8_t>> writes;

    bool send(const std::string& image)
    {
        std::istringstream in(image);
        return xmodem_send(
            in,
            [this](size_t) {
                // Reads made after the script has run out still count. This lets the opening tests
                // tell how often the sender waited.
                ++reads;
                if (replies.empty())
                    return std::vector<uint8_t>{};
                int r = replies.front();
                replies.pop_front();
                // Each read hands back at most one byte, whatever size the sender asked for.
                return r < 0 ? std::vector<uint8_t>{} : std::vector<uint8_t>{static_cast<uint8_t>(r)};
            },
            [this](const std::vector<uint8_t>& d) {
                // Each write call is kept as one entry. A block, an EOT or the CAN pair therefore
                // each count as one write.
                writes.push_back(d);
                return d.size();
            });
    }
};

// repeat(-1, n) scripts n timed-out reads in a row.
std::deque<int> repeat(int byte, int n) { return std::deque<int>(static_cast<size_t>(n), byte); }

std::deque<int> operator+(std::deque<int> a, const std::deque<int>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// This is the two-byte cancel write that the tests compare with the sender's last write.
const std::vector<uint8_t> CANCEL{CAN, CAN};

}  // namespace

TEST(XmodemSender, OpeningRules)
{
    const std::string one_block(100, 'a');
    // A failed opening reads 17 times (the first try plus 16 retries) and then sends CANCEL. EOT,
    // or CAN CAN, from the receiver ends it with no write at all. In the retried case, 8 timeouts,
    // 7 wrong bytes and a lone CAN make 16 errors, so the C that follows still opens, and the two
    // ACKs answer the one block and the EOT.
    struct {
        const char* what;
        std::deque<int> replies;
        bool ok;
        int reads;              // reads of the opening when it fails
        bool sends_cancel;
    } cases[] = {
        {"receiver never answers", {}, false, 17, true},
        {"17 wrong bytes", repeat('x', 17), false, 17, true},
        {"EOT ends at once", {EOT}, false, 1, false},
        {"CAN CAN ends at once", {CAN, CAN}, false, 2, false},
        {"16 errors are retried", repeat(-1, 8) + repeat('x', 7) + std::deque<int>{CAN, CRC, ACK, ACK}, true, 0, false},
        {"NAK opens too", {NAK, ACK, ACK}, true, 0, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        scripted_receiver r(c.replies);
        EXPECT_EQ(r.send(one_block), c.ok);
        if (!c.ok) {
            EXPECT_EQ(r.reads, c.reads);
            EXPECT_EQ(!r.writes.empty() && r.writes.back() == CANCEL, c.sends_cancel);
            // On failure no block went out, so the only write allowed is the cancel.
            EXPECT_EQ(r.writes.size(), c.sends_cancel ? 1u : 0u);  // no block went out
        }
    }
}

TEST(XmodemSender, BlockFormatFollowsTheReceiversChoice)
{
    // The first block holds 128 ones, so its checksum in NAK mode is 128.
    std::string image(130, '\x01');
    image[129] = 2;
    for (int opening : {NAK, CRC}) {
        scripted_receiver r({opening, ACK, ACK, ACK});
        ASSERT_TRUE(r.send(image));
        ASSERT_EQ(r.writes.size(), 3u);
        const auto& b1 = r.writes[0];
        const auto& b2 = r.writes[1];
        EXPECT_EQ(r.writes[2], std::vector<uint8_t>{EOT});
        // The block is SOH, the block number, its complement and 128 data bytes. It ends with a
        // one-byte checksum after NAK, or a two-byte CRC after C.
        ASSERT_EQ(b1.size(), opening == CRC ? 133u : 132u);
        EXPECT_EQ(b1[0], SOH);
        EXPECT_EQ(b1[1], 1);
        // The third byte is 255 minus the block number: 255 - 1 = 254 and 255 - 2 = 253.
        EXPECT_EQ(b1[2], 254);
        EXPECT_EQ(b2[1], 2);
        EXPECT_EQ(b2[2], 253);
        // Second block: 0x01, 0x02, then 126 bytes of fill.
        EXPECT_EQ(b2[3], 1);
        EXPECT_EQ(b2[4], 2);
        EXPECT_EQ(b2[130], PAD);
        if (opening == NAK) {
            EXPECT_EQ(b1[131], 128);                       // sum of 128 ones
            // The checksum is the byte sum modulo 256: 1 + 2 + 126 * 26 = 3279, and 3279 & 0xFF =
            // 207.
            EXPECT_EQ(b2[131], (1 + 2 + 126 * 0x1A) & 0xFF);
        } else {
            EXPECT_EQ(crc16(reinterpret_cast<const uint8_t*>("123456789"), 9), 0x31C3);  // published check value
            // The CRC covers only the 128 data bytes after the three header bytes, and it is sent
            // high byte first.
            const uint16_t crc = crc16(b1.data() + 3, 128);
            EXPECT_EQ(b1[131], crc >> 8);
            EXPECT_EQ(b1[132], crc & 0xFF);
        }
    }
}

TEST(XmodemSender, BlocksAndEndAreRetriedSixteenTimes)
{
    const std::string two_blocks(200, 'b');
    // Worked counts: 16 NAKs give 17 copies of block one, then block two and one EOT, so 19
    // writes. A count that restarts after ACK allows 17 copies of each block. Two lone CANs are
    // only two errors, so block one goes out 3 times.
    struct {
        const char* what;
        std::deque<int> replies;
        bool ok;
        size_t writes;  // blocks, EOTs and CAN pair together
    } cases[] = {
        {"16 NAKs then ACK", std::deque<int>{CRC} + repeat(NAK, 16) + std::deque<int>{ACK, ACK, ACK}, true, 17 + 1 + 1},
        {"17 NAKs abort", std::deque<int>{CRC} + repeat(NAK, 17), false, 17 + 1},
        {"count starts again after ACK",
         std::deque<int>{CRC} + repeat(NAK, 16) + std::deque<int>{ACK} + repeat(-1, 16) + std::deque<int>{ACK, ACK},
         true, 17 + 17 + 1},
        {"CAN in blocks is only an error", std::deque<int>{CRC, CAN, CAN, ACK, ACK, ACK}, true, 3 + 1 + 1},
        {"EOT repeated until ACK", std::deque<int>{CRC, ACK, ACK} + repeat(NAK, 16) + std::deque<int>{ACK}, true, 2 + 17},
        {"EOT never acknowledged", std::deque<int>{CRC, ACK, ACK} + repeat(NAK, 17), false, 2 + 17 + 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        scripted_receiver r(c.replies);
        EXPECT_EQ(r.send(two_blocks), c.ok);
        EXPECT_EQ(r.writes.size(), c.writes);
        // Every failure ends with the CAN pair, and a success never does.
        EXPECT_EQ(r.writes.back() == CANCEL, !c.ok);
        // c.replies[1] answers the first block. When it is not ACK, the first block went out twice
        // in a row, and both copies must be byte for byte the same.
        if (c.replies[1] != ACK) {  // a resent block is the same block
            EXPECT_EQ(r.writes[1], r.writes[0]);
        }
    }
}

TEST(XmodemSender, OpeningBytesBeforeTheFirstAckAreSkipped)
{
    const std::string two_blocks(200, 'b');
    struct {
        const char* what;
        std::string image;
        std::deque<int> replies;
        bool ok;
        size_t writes;       // blocks, EOTs and CAN pair together
        // The two blocks differ in their block numbers, so only copies of the first block match
        // it. For the empty image, the first write is the EOT itself.
        int first_copies;    // times the first packet was written
    } cases[] = {
        {"40 queued C, then ACK", two_blocks, std::deque<int>{CRC} + repeat(CRC, 40) + std::deque<int>{ACK, ACK, ACK},
         true, 3, 1},
        {"40 queued NAK in checksum mode", two_blocks,
         std::deque<int>{NAK} + repeat(NAK, 40) + std::deque<int>{ACK, ACK, ACK}, true, 3, 1},
        {"NAK for a damaged block after queued C", two_blocks,
         std::deque<int>{CRC} + repeat(CRC, 5) + std::deque<int>{NAK, ACK, ACK, ACK}, true, 4, 2},
        {"C for a damaged first block, then silence", two_blocks, {CRC, CRC, -1, ACK, ACK, ACK}, true, 4, 2},
        {"queued C before the EOT of an empty image", "", std::deque<int>{CRC} + repeat(CRC, 40) + std::deque<int>{ACK},
         true, 1, 1},
        {"after the first ACK an opening byte is an error", two_blocks,
         std::deque<int>{CRC, ACK} + repeat(CRC, 17), false, 1 + 17 + 1, 1},
        {"a receiver repeating its opening for good", two_blocks, std::deque<int>{CRC} + repeat(CRC, STALE_OPENINGS + 17),
         false, 17 + 1, 17},
        {"past the skipped ones the opening asks again", two_blocks,
         std::deque<int>{CRC} + repeat(CRC, STALE_OPENINGS + 1) + std::deque<int>{ACK, ACK, ACK}, true, 4, 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        scripted_receiver r(c.replies);
        EXPECT_EQ(r.send(c.image), c.ok);
        EXPECT_EQ(r.writes.size(), c.writes);
        EXPECT_EQ(std::count(r.writes.begin(), r.writes.end(), r.writes.front()), c.first_copies);
        EXPECT_EQ(r.writes.back() == CANCEL, !c.ok);
        // An empty script shows that the sender really read through every queued opening byte
        // rather than giving up on them.
        EXPECT_TRUE(r.replies.empty()) << "the sender stopped reading early";
    }
}

TEST(SimXmodemReceiver, TakesImageFromOurSenderAndAsksAgainForDamagedBlocks)
{
    // 261 blocks, the last holding 5 bytes, so the block numbers also wrap past 255.
    const std::string image = random_image(128 * 260 + 5, 7);
    for (bool crc : {true, false}) {
        sim::xmodem_receiver rx(crc);
        int damaged = 0;
        // Sender and receiver run in one thread. Each read takes one queued byte, and each write
        // feeds the receiver, whose answers join the queue, starting with its opening byte.
        std::vector<uint8_t> answer{rx.opening()};
        std::istringstream in(image);
        bool ok = xmodem_send(
            in,
            [&](size_t) {
                std::vector<uint8_t> b;
                if (!answer.empty()) {
                    b.push_back(answer.front());
                    answer.erase(answer.begin());
                }
                return b;
            },
            [&](const std::vector<uint8_t>& d) {
                auto copy = d;
                // Only writes over 100 bytes are blocks, and the EOT is a single byte. The 1st,
                // 51st, 101st and so on get bit 4 of byte 70 flipped, which lies in the data, so
                // the receiver must NAK them.
                if (copy.size() > 100 && damaged++ % 50 == 0)
                    copy[70] ^= 0x10;  // a flipped bit on the line
                auto a = rx.feed(copy.data(), copy.size());
                answer.insert(answer.end(), a.begin(), a.end());
                return d.size();
            });
        EXPECT_TRUE(ok);
        EXPECT_TRUE(rx.done());
        EXPECT_GT(rx.naks_sent(), 0);
        expect_image_with_fill(image, std::string(rx.image().begin(), rx.image().end()));
    }
}

TEST(ThreadedSimRadio, XmodemReceiverTakesImageFromLrzszSx)
{
    const fs::path file = fs::temp_directory_path() / ("sx_image_" + std::to_string(getpid()));
    const std::string image = random_image(2000, 3);
    std::ofstream(file, std::ios::binary) << image;
    for (bool crc : {true, false}) {
        SCOPED_TRACE(crc ? "CRC" : "checksum");
        sim::radio::options o;
        o.xmodem_crc = crc;
        sim::radio radio(o);
        const std::string port = radio.ports().at(0).name;
        // The simulated port is opened in raw mode, so terminal line handling cannot change or
        // swallow XMODEM bytes.
        const int fd = open(port.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        termios raw{};
        tcgetattr(fd, &raw);
        cfmakeraw(&raw);
        tcsetattr(fd, TCSANOW, &raw);
        ASSERT_EQ(write(fd, "XXX", 3), 3);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // sx reads from and writes to the same descriptor on the radio's port.
        posix_spawn_file_actions_adddup2(&fa, fd, 0);
        posix_spawn_file_actions_adddup2(&fa, fd, 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::string path = file.string();
        char* argv[] = {const_cast<char*>("sx"), const_cast<char*>("-X"), const_cast<char*>("-b"), path.data(), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawnp(&pid, "sx", &fa, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        int st = 0;
        // The radio's image is checked only after sx has exited.
        waitpid(pid, &st, 0);
        close(fd);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        EXPECT_TRUE(radio.stm32_image_complete());
        const auto got = radio.stm32_image();
        expect_image_with_fill(image, std::string(got.begin(), got.end()));
    }
    fs::remove(file);
}

// A receiver that repeats its opening every millisecond, and a sender held up between the
// opening it takes and its first block (as a loaded machine may hold it) until far more
// openings are queued than the sender has retries.
TEST(ThreadedSimRadio, XmodemTransferOutlastsOpeningsQueuedBeforeTheFirstBlock)
{
    const std::string image = random_image(1000, 11);
    for (bool crc : {true, false}) {
        SCOPED_TRACE(crc ? "CRC" : "checksum");
        sim::radio::options o;
        o.xmodem_crc = crc;
        o.opening_interval = std::chrono::milliseconds(1);
        sim::radio radio(o);
        auto port = sim::radio_ports(radio).make_port();
        ASSERT_TRUE(port->open(radio.ports().at(0).name, 115200));
        ASSERT_EQ(port->write(reinterpret_cast<const uint8_t*>("XXX"), 3), 3);

        // This waits for three times as many queued openings as the sender has tries for a block.
        const int queued_wanted = 3 * (RETRIES + 1);
        bool held = false;
        int blocks = 0;
        std::istringstream in(image);
        const bool ok = xmodem_send(
            in,
            [&](size_t n) {
                std::vector<uint8_t> b(n);
                b.resize(static_cast<size_t>(std::max(0, port->read(b.data(), n, 2000))));
                // Only the first non-empty read, which is the opening, starts the hold. The radio
                // keeps queuing openings every millisecond while block one has not yet gone out.
                if (!held && !b.empty()) {
                    held = true;
                    // The deadline only guards against a radio that stopped repeating: the wait
                    // ends on the count.
                    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                    while (port->bytes_waiting() < queued_wanted && std::chrono::steady_clock::now() < give_up)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    EXPECT_GE(port->bytes_waiting(), queued_wanted);
                }
                return b;
            },
            [&](const std::vector<uint8_t>& d) {
                // Writes over 100 bytes are blocks. 1000 bytes make 8 blocks, so any count above 8
                // means a block was sent again because of a stale opening.
                blocks += d.size() > 100;
                // A failed port write is reported to the sender as 0 bytes sent.
                return port->write(d.data(), d.size()) < 0 ? 0 : d.size();
            });
        EXPECT_TRUE(ok);
        EXPECT_EQ(blocks, 8) << "a block was sent again";
        EXPECT_TRUE(radio.stm32_image_complete());
        const auto got = radio.stm32_image();
        expect_image_with_fill(image, std::string(got.begin(), got.end()));
    }
}
