// The serial-port listing over a small /sys/class/tty tree, and the descriptions it gives.
#include "platform/serial.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "peers/peers.hpp"

namespace mvk::platform {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text << "\n";
}

TEST(SerialListing, KindsAndUsbDetailsComeFromTheDeviceTree) {
  peers::TempDir tmp;
  const fs::path root = tmp.path, cls = root / "class/tty", dev = root / "devices";
  const fs::path usb = dev / "pci0000:00/0000:00:14.0/usb1/1-2", usb2 = dev / "pci0000:00/0000:00:14.0/usb1/1-3";
  const fs::path drivers = root / "bus/drivers";
  for (const char* d : {"ftdi_sio", "serial8250", "ch341", "serial"}) fs::create_directories(drivers / d);
  auto tty = [&](const std::string& name, const fs::path& device, const char* driver) {
    fs::create_directories(cls / name);
    fs::create_directories(device);
    fs::create_directory_symlink(device, cls / name / "device");
    if (driver) fs::create_directory_symlink(drivers / driver, device / "driver");
  };
  put(usb / "idVendor", "0403");
  put(usb / "idProduct", "6001");
  put(usb / "manufacturer", "FTDI");
  tty("ttyUSB0", usb / "1-2:1.0/ttyUSB0", "ftdi_sio");
  put(usb2 / "idVendor", "1A86");
  put(usb2 / "idProduct", "7523");
  tty("ttyUSB1", usb2 / "1-3:1.0/ttyUSB1", "ch341");
  tty("ttyS0", dev / "platform/serial8250/tty/ttyS0", "serial8250");
  put(cls / "ttyS0/type", "4");
  tty("ttyS1", dev / "platform/serial8250/tty/ttyS1", "serial8250");
  put(cls / "ttyS1/type", "0");  // a slot without a UART
  tty("ttyS4", dev / "pci0000:00/0000:00:16.3/tty/ttyS4", "serial");
  fs::create_directories(cls / "tty0");  // a virtual terminal: no device
  fs::create_directories(cls / "rfcomm0");

  auto ports = enumerate_serial_ports(cls);
  std::map<std::string, SerialPortInfo> by_name;
  for (auto& p : ports) by_name[p.name] = p;
  ASSERT_EQ(by_name.size(), 5u);
  EXPECT_EQ(describe_serial_port(by_name.at("/dev/rfcomm0")), "Bluetooth");
  EXPECT_EQ(describe_serial_port(by_name.at("/dev/ttyUSB0")), "USB \xC2\xB7 FTDI");
  EXPECT_EQ(describe_serial_port(by_name.at("/dev/ttyUSB1")), "USB \xC2\xB7 1a86:7523");
  EXPECT_EQ(by_name.at("/dev/ttyUSB1").vendor_id, 0x1a86);
  EXPECT_EQ(describe_serial_port(by_name.at("/dev/ttyS0")), "Built-in");
  EXPECT_EQ(describe_serial_port(by_name.at("/dev/ttyS4")), "Built-in");
  EXPECT_TRUE(enumerate_serial_ports(root / "nothing-here").empty());
}

TEST(SerialListing, DescriptionsPreferTheProductThenTheManufacturer) {
  SerialPortInfo usb{"/dev/ttyUSB0", SerialPortKind::Usb, 0x0403, 0x6001, std::string("FTDI"), std::string("FT232R")};
  EXPECT_EQ(describe_serial_port(usb), "USB \xC2\xB7 FT232R");
  usb.product = std::string();
  EXPECT_EQ(describe_serial_port(usb), "USB \xC2\xB7 ");
  usb.product.reset();
  usb.manufacturer.reset();
  EXPECT_EQ(describe_serial_port(usb), "USB \xC2\xB7 0403:6001");
  EXPECT_EQ(describe_serial_port({"/dev/rfcomm0", SerialPortKind::Bluetooth}), "Bluetooth");
  EXPECT_EQ(describe_serial_port({"/dev/ttyX", SerialPortKind::Unknown}), "");
  EXPECT_EQ(serial_device_path("ttyUSB0"), "/dev/ttyUSB0");
  EXPECT_EQ(serial_device_path("/dev/serial/by-id/x"), "/dev/serial/by-id/x");
  EXPECT_EQ(serial_device_path("a/b"), std::nullopt);
}

}  // namespace
}  // namespace mvk::platform
