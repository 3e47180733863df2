// One more client of a test's private bus, beside the connections under test: it asks the
// bus who owns a name and forges signals as any other client could.
#pragma once

#include <functional>
#include <string>

struct sd_bus;
struct sd_bus_message;

namespace dovan::test {

class BusClient {
public:
    explicit BusClient(const std::string& address);
    ~BusClient();
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;

    bool ok() const { return ok_; }
    // Empty when the bus gave none.
    std::string unique_name() const;
    // The unique name owning `name`, empty when nobody does.
    std::string owner_of(const char* name);
    // Sends the signal to each other connection in turn, addressed to it: the bus delivers
    // such signals whatever match rules the receiver has. `fill` appends the arguments.
    // Returns once the bus has passed every copy on.
    void unicast(const std::string& path, const char* iface, const char* member,
                 const std::function<int(sd_bus_message*)>& fill);

protected:
    sd_bus* bus() const { return bus_; }

private:
    sd_bus* bus_ = nullptr;
    bool ok_ = false;
};

}  // namespace dovan::test
