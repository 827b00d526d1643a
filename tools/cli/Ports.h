#pragma once
// The listing of the `ports` step: COM1 to COM4, the device behind each, where the
// mapping comes from, and whether the device is there and free; then the PC Card
// slot, reached through its driver's socket.
#include "platform/CommPort.h"

#include <string>
#include <vector>

std::vector<platform::PortInfo> DescribeComPorts();
// The PC Card slot: its driver's socket, and whether it is there.
platform::PortInfo DescribePcCardSlot();
// One line a port, for people.
std::string PortsText(const std::vector<platform::PortInfo>& ports);
// One JSON object a port, for scripts.
std::string PortsJson(const std::vector<platform::PortInfo>& ports);
