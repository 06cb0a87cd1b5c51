#include <gtest/gtest.h>

#include "pty_pair.h"
#include "sim_radio_fixture.h"

TEST(FindWordInString, WholeWordsAndCaseOnly)
{
    struct {
        std::optional<std::string> text;
        const char* word;
        int found;
    } cases[] = {
        {"Tavrix", "Tavrix", 1},
        {"radio Tavrix ready\r\n", "Tavrix", 1},
        {"a\tTavrix\nb", "Tavrix", 1},
        {"Tavrix,", "Tavrix", 0},           // punctuation attached
        {"TavrixRadio", "Tavrix", 0},       // part of a longer word
        {"tavrix", "Tavrix", 0},            // case counts
        {"", "Tavrix", 0},
        {std::nullopt, "Tavrix", 0},        // no reply at all
        {"STM32 Virtual ComPort STMicroelectronics Virtual COM Port", "STMicroelectronics", 1},
        {"USB-SERIAL CH340 (COM4)", "CH340", 1},
        {"USB-SERIAL CH340(COM4)", "CH340", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(radio_class::find_word_in_string(c.text, c.word), c.found) << (c.text ? *c.text : "<none>");
}

namespace {

// Pseudo-terminals listed under the descriptions a test chooses; a name without a device
// behind it stands for a port that cannot be opened.
struct listed_ports : serial_enumerator {
    std::vector<std::unique_ptr<sim::pty_pair>> terminals;
    std::vector<port_info> ports;

    void add(const std::string& description, bool openable = true)
    {
        std::string name = "/dev/no-such-port-" + std::to_string(ports.size());
        if (openable) {
            terminals.push_back(std::make_unique<sim::pty_pair>());
            name = terminals.back()->slave_path();
        }
        ports.push_back({name, description});
    }
    std::vector<port_info> list() override { return ports; }
    std::unique_ptr<serial_port> make_port() override { return make_serial_enumerator()->make_port(); }
};

}  // namespace

TEST(RadioPortSearch, FirstPortCarryingTheWholeWordIsOpenedAndNoOther)
{
    struct {
        const char* what;
        std::vector<std::pair<std::string, bool>> ports;  // description, can be opened
        int found;
        int opened_index;  // the port left in `com`, -1 for none
    } cases[] = {
        {"near misses are skipped",
         {{"STMicroelectronics, Inc.", true}, {"stmicroelectronics VCP", true}, {"STMicroelectronicsX", true},
          {"STM32 Virtual ComPort STMicroelectronics", true}},
         1, 3},
        {"two matches: the first", {{"STMicroelectronics A", true}, {"STMicroelectronics B", true}}, 1, 0},
        {"first match cannot be opened: no fallback",
         {{"STMicroelectronics A", false}, {"STMicroelectronics B", true}}, 0, 0},
        {"no match", {{"USB Serial CH340", true}}, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scoped_virtual_clock clock;
        auto ports = std::make_shared<listed_ports>();
        for (const auto& [description, openable] : c.ports)
            ports->add(description, openable);
        radio_class radio(ports);
        const auto before = clock->now();
        EXPECT_EQ(radio.search_stm32_port(), c.found);
        EXPECT_EQ(radio.ser != nullptr, c.found == 1);
        EXPECT_EQ(radio.com, c.opened_index >= 0 ? ports->ports[static_cast<size_t>(c.opened_index)].name : "");
        // A port that appeared is given a second before it is opened; no match, no pause.
        EXPECT_EQ(clock->now() - before, c.opened_index >= 0 ? std::chrono::seconds(1) : std::chrono::seconds(0));
    }
}

// A port that does not open says why, for the front end while it waits (the search's word) and
// for the run's reason (the first failure is kept until the worker clears it).
TEST(RadioPortSearch, APortThatDoesNotOpenSaysWhy)
{
    scoped_virtual_clock clock;
    auto ports = std::make_shared<listed_ports>();
    ports->add("STMicroelectronics A", false);
    radio_class radio(ports);
    EXPECT_EQ(radio.search_stm32_port(), 0);
    EXPECT_EQ(radio.search_open_failure, int(port_open_failure::gone));
    const std::string reason =
        "Cannot open /dev/no-such-port-0: the port is gone. Check the cable and connect the radio again.";
    EXPECT_EQ(radio.port_failure, reason);

    ports->ports.clear();
    ports->add("STMicroelectronics B");
    EXPECT_EQ(radio.search_stm32_port(), 1);
    EXPECT_EQ(radio.search_open_failure, int(port_open_failure::none));
    EXPECT_EQ(radio.port_failure, reason);
}

TEST(RadioPortSearch, EspPortByCh340)
{
    scoped_virtual_clock clock;
    auto ports = std::make_shared<listed_ports>();
    ports->add("STM32 Virtual ComPort STMicroelectronics");
    ports->add("USB Serial QinHeng Electronics CH340 serial converter");
    radio_class radio(ports);
    EXPECT_EQ(radio.search_elrs_port(), 1);
    EXPECT_EQ(radio.com, ports->ports[1].name);
}

// Ports the user named: opened by their names whether listed or not, ahead of ports that carry
// the words; a control port named but gone after the STM32's restart is found by description.
TEST(RadioPortSearch, NamedPortsAreOpenedByTheirNames)
{
    struct {
        const char* what;
        bool esp;            // the ESP port's search, else the control port's
        bool after_restart;  // the control port's search after the STM32's restart
        int named;           // the port named: an index into the list, -1 one not listed, -2 none there
        int found;
        int opened_index;    // the port left in `com`: an index, -1 the unlisted one, -2 the missing one
    } cases[] = {
        {"two radios alike: the second named", false, false, 1, 1, 1},
        {"an ESP port named among CH340 ports", true, false, 3, 1, 3},
        {"a named port that no list shows", false, false, -1, 1, -1},
        {"a named port missing: no search by description", false, false, -2, 0, -2},
        {"an ESP port named missing", true, false, -2, 0, -2},
        {"after the restart the name first", false, true, 1, 1, 1},
        {"after the restart, the name gone: by description", false, true, -2, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scoped_virtual_clock clock;
        auto ports = std::make_shared<listed_ports>();
        ports->add("STM32 Virtual ComPort STMicroelectronics");
        ports->add("STM32 Virtual ComPort STMicroelectronics");
        ports->add("USB Serial CH340");
        ports->add("USB Serial CH340");
        sim::pty_pair unlisted;
        const auto name_of = [&](int index) {
            return index >= 0 ? ports->ports[static_cast<size_t>(index)].name
                   : index == -1 ? unlisted.slave_path()
                                 : std::string("/dev/no-such-named-port");
        };
        radio_class radio(ports);
        radio.use_ports({c.esp ? "" : name_of(c.named), c.esp ? name_of(c.named) : ""});
        EXPECT_EQ(c.esp ? radio.search_elrs_port() : radio.search_stm32_port(c.after_restart), c.found);
        EXPECT_EQ(radio.ser != nullptr, c.found == 1);
        EXPECT_EQ(radio.com, name_of(c.opened_index));
        EXPECT_EQ(radio.port_failure.empty(), c.found == 1) << radio.port_failure;
    }
}

// What a user sees of a named port that is missing or held: its name and why.
TEST(RadioPortSearch, ANamedPortThatDoesNotOpenIsNamedInTheReason)
{
    scoped_virtual_clock clock;
    auto ports = std::make_shared<listed_ports>();
    radio_class radio(ports);
    radio.use_ports({"/dev/no-such-named-port", ""});
    EXPECT_EQ(radio.search_stm32_port(true), 0) << "nothing described to fall back on";
    EXPECT_EQ(radio.search_open_failure, int(port_open_failure::gone));
    EXPECT_EQ(radio.port_failure,
              "Cannot open /dev/no-such-named-port: the port is gone. Check the cable and connect the radio again.");
}

class ThreadedRadioPresence : public sim_radio_test {};

TEST_F(ThreadedRadioPresence, ResultFollowsTheReplyAndThePortIsClosed)
{
    struct {
        std::string reply;
        int result;
    } cases[] = {
        {"Tavrix radio\r\n", 1},
        {"Tavrix", 1},
        {"hello,Tavrix\r\n", 2},      // glued to other characters
        {"", 2},                      // no reply
        {"\xff\xfe Tavrix\r\n", 2},   // not UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        sim::radio::options o;
        o.ping_reply = c.reply;
        start(o);
        EXPECT_EQ(my_radio->radio_is_active(), c.result);
        EXPECT_EQ(my_radio->ser, nullptr);
        EXPECT_EQ(radio_->commands(), std::vector<std::string>{"ATPING"});
    }
}

TEST_F(ThreadedRadioPresence, NoRadioOrRadioPulledOutBeforeItAnswers)
{
    start();
    radio_->unplug();
    EXPECT_EQ(my_radio->radio_is_active(), 0);

    sim::radio::options o;
    o.unplug_on_command = "ATPING";
    start(o);
    EXPECT_EQ(my_radio->radio_is_active(), 0);
    EXPECT_EQ(my_radio->ser, nullptr);
}
