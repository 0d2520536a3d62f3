// The machine's sound devices, for the preferences' input and output choosers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A device id: a stable hash of the sound server's device name, never 0 (0 = the default
// device). Fits a positive 32-bit int.
uint32_t AudioDeviceId(std::string_view serverDeviceName);

class NAudioDevice {
  public:
    NAudioDevice(uint32_t id, bool isInput, std::string name, bool isDefault, int channels)
        : iID(id),
          iIsInput(isInput),
          iName(std::move(name)),
          iDefault(isDefault),
          iChannels(channels) {}

    uint32_t Id() const { return iID; }
    bool IsInput() const { return iIsInput; }
    // The server's description of the device ("Built-in Audio Analog Stereo").
    const std::string& Name() const { return iName; }
    // The system default for its direction when the list was read.
    bool Default() const { return iDefault; }
    int CountChannels() const { return iChannels; }

  private:
    uint32_t iID;
    bool iIsInput;
    std::string iName;
    bool iDefault;
    int iChannels;
};

class NAudioDeviceList {
  public:
    // Every device with a channel in that direction, in the server's order; monitors of
    // outputs are not inputs. Empty without a sound server.
    static std::vector<NAudioDevice> GetDeviceList(bool input);
};
