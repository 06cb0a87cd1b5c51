// The port list made from what the platform tells about its serial devices: the same records
// give the same list on Linux and, cross-built, under Wine.
#include <gtest/gtest.h>

#include "port_list.h"
#include "program_radio.h"

TEST(PortDescription, LinuxTextsComposeToWordsFoundAsOnWindows)
{
    // Product, manufacturer and database names as the kernel and udev give them.
    const auto stm32 = compose_port_description(
        {"STM32 Virtual ComPort", "STMicroelectronics", "STM32 Virtual ComPort", "STMicroelectronics", "Virtual COM Port"});
    EXPECT_EQ(stm32, "STM32 Virtual ComPort STMicroelectronics Virtual COM Port");
    EXPECT_EQ(radio_class::find_word_in_string(stm32, "STMicroelectronics"), 1);
    const auto ch340 = compose_port_description({"USB Serial", "", "USB Serial", "QinHeng Electronics", "CH340 serial converter"});
    EXPECT_EQ(ch340, "USB Serial QinHeng Electronics CH340 serial converter");
    EXPECT_EQ(radio_class::find_word_in_string(ch340, "CH340"), 1);
}

// Records as SetupAPI gives them for the Ports class of a Windows machine with the radio, a
// mainboard port, a printer port and a port without a name.
TEST(PortsFromRecords, SerialPortsByNumberWithTheirDescriptionsAndUsbIds)
{
    const std::vector<port_record> records = {
        {"COM12", "USB-SERIAL CH340 (COM12)", "wch.cn", "USB\\VID_1A86&PID_7523&REV_0264"},
        {"LPT1", "Printer Port (LPT1)", "(Standard port types)", "ACPI\\PNP0401"},
        {"COM3", "STMicroelectronics Virtual COM Port (COM3)", "STMicroelectronics", "USB\\VID_0483&PID_5740&REV_0200"},
        {"COM1", "Communications Port (COM1)", "(Standard port types)", "ACPI\\PNP0501"},
        {"", "Bluetooth device", "Microsoft", "BTHENUM\\{00001101-0000-1000-8000-00805f9b34fb}"},
        // The inbox USB serial driver, hardware IDs in lower case, an interface of a composite device.
        {"COM4", "USB Serial Device (COM4)", "Microsoft", "usb\\vid_0483&pid_5740&mi_00"},
        // FTDI's own bus: "+" between the fields; a driver that names its ports otherwise.
        {"CNCA0", "com0com - serial port emulator CNCA0", "Vyacheslav Frolov", "com0com\\port"},
        {"COM5", "USB Serial Port (COM5)", "FTDI", "FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000"},
        // The same port seen twice (a class and an interface enumeration): listed once.
        {"com3", "STMicroelectronics Virtual COM Port (COM3)", "STMicroelectronics", "USB\\VID_0483&PID_5740"},
        // A hardware ID cut short or with no hex digits: no IDs rather than wrong ones.
        {"COM20", "Odd Port (COM20)", "", "USB\\VID_12&PID_"},
        {"COM21", "Odd Port (COM21)", "", "USB\\VID_XYZW&PID_5740"},
    };
    const std::vector<port_info> expected = {
        {"COM1", "Communications Port (COM1) (Standard port types)", 0, 0},
        {"COM3", "STMicroelectronics Virtual COM Port (COM3) STMicroelectronics", 0x0483, 0x5740},
        {"COM4", "USB Serial Device (COM4) Microsoft", 0x0483, 0x5740},
        {"COM5", "USB Serial Port (COM5) FTDI", 0x0403, 0x6001},
        {"COM12", "USB-SERIAL CH340 (COM12) wch.cn", 0x1A86, 0x7523},
        {"COM20", "Odd Port (COM20)", 0, 0},
        {"COM21", "Odd Port (COM21)", 0, 0},
        {"CNCA0", "com0com - serial port emulator CNCA0 Vyacheslav Frolov", 0, 0},
    };
    const auto ports = ports_from_records(records);
    // The radio's two ports carry the words the search looks for.
    EXPECT_EQ(radio_class::find_word_in_string(ports[1].description, "STMicroelectronics"), 1);
    EXPECT_EQ(radio_class::find_word_in_string(ports[4].description, "CH340"), 1);
    ASSERT_EQ(ports.size(), expected.size());
    for (size_t i = 0; i < ports.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(ports[i].name, expected[i].name);
        EXPECT_EQ(ports[i].description, expected[i].description);
        EXPECT_EQ(ports[i].vid, expected[i].vid);
        EXPECT_EQ(ports[i].pid, expected[i].pid);
    }
}

TEST(PortsFromRecords, NoRecordsNoPorts) { EXPECT_TRUE(ports_from_records({}).empty()); }
