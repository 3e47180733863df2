#include "support/bus_client.h"

#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace dovan::test {

BusClient::BusClient(const std::string& address) {
    ok_ = sd_bus_new(&bus_) >= 0 && sd_bus_set_address(bus_, address.c_str()) >= 0 &&
          sd_bus_set_bus_client(bus_, 1) >= 0 && sd_bus_start(bus_) >= 0;
}

BusClient::~BusClient() {
    if (bus_) sd_bus_flush_close_unref(bus_);
}

std::string BusClient::unique_name() const {
    const char* n = nullptr;
    return sd_bus_get_unique_name(bus_, &n) >= 0 && n ? n : "";
}

std::string BusClient::owner_of(const char* name) {
    sd_bus_message* reply = nullptr;
    const char* owner = nullptr;
    std::string out;
    if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetNameOwner", nullptr, &reply, "s", name) >= 0 &&
        sd_bus_message_read(reply, "s", &owner) >= 0 && owner)
        out = owner;
    sd_bus_message_unref(reply);
    return out;
}

void BusClient::unicast(const std::string& path, const char* iface, const char* member,
                        const std::function<int(sd_bus_message*)>& fill) {
    const char* self = nullptr;
    ASSERT_GE(sd_bus_get_unique_name(bus_, &self), 0);
    char** names = nullptr;
    ASSERT_GE(sd_bus_list_names(bus_, &names, nullptr), 0);
    for (char** n = names; n && *n; ++n) {
        if ((*n)[0] == ':' && std::strcmp(*n, self) != 0) {
            sd_bus_message* m = nullptr;
            EXPECT_GE(sd_bus_message_new_signal(bus_, &m, path.c_str(), iface, member), 0);
            EXPECT_GE(fill(m), 0);
            EXPECT_GE(sd_bus_message_set_destination(m, *n), 0);
            EXPECT_GE(sd_bus_send(bus_, m, nullptr), 0);
            sd_bus_message_unref(m);
        }
        std::free(*n);
    }
    std::free(names);
    // The bus handles one connection's messages in order: its answer comes after them.
    sd_bus_message* reply = nullptr;
    EXPECT_GE(sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "GetId", nullptr, &reply, ""),
              0);
    sd_bus_message_unref(reply);
}

}  // namespace dovan::test
