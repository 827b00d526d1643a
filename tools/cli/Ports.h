#pragma once
// The listing of the `ports` step: COM1 to COM4, the device behind each, where the
// mapping comes from, and whether the device is there and free.
#include "platform/CommPort.h"

#include <string>
#include <vector>

std::vector<platform::PortInfo> DescribeComPorts();
// One line a port, for people.
std::string PortsText(const std::vector<platform::PortInfo>& ports);
// One JSON object a port, for scripts.
std::string PortsJson(const std::vector<platform::PortInfo>& ports);
