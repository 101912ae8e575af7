#include "usb_slots.h"

#include <umockdev.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

namespace boardflash::testing {

namespace {

const std::string hub = "/devices/pci0000:00/0000:00:14.0/usb1";

// Every ioctl on a mocked tty runs on the pty the program holds: without a
// handler the mock answers each with ENOTTY.
gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
    gint error = 0;
    const gint result = umockdev_ioctl_client_execute(client, &error, nullptr);
    umockdev_ioctl_client_complete(client, result, error);
    return TRUE;
}

}  // namespace

// The testbed lives on a thread of its own that runs its main loop: the mock
// serves ioctls there, and every call on the testbed is made there too.
struct UsbSlots::Bed {
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    UMockdevTestbed* testbed = nullptr;
    UMockdevIoctlBase* handler = nullptr;
    std::thread thread;

    Bed() {
        std::promise<void> started;
        thread = std::thread([this, &started] {
            g_main_context_push_thread_default(context);
            testbed = umockdev_testbed_new();
            handler = umockdev_ioctl_base_new();
            g_signal_connect(handler, "handle-ioctl", G_CALLBACK(onIoctl), nullptr);
            started.set_value();
            g_main_loop_run(loop);
            g_object_unref(handler);
            g_object_unref(testbed);
            g_main_context_pop_thread_default(context);
        });
        started.get_future().wait();
    }
    ~Bed() {
        g_main_loop_quit(loop);
        thread.join();
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    // Runs `job` on the testbed's thread and waits for it.
    void run(std::function<void()> job) {
        struct Call {
            std::function<void()> job;
            std::promise<void> done;
        } call{std::move(job), {}};
        g_main_context_invoke(
            context,
            [](gpointer data) -> gboolean {
                auto* c = static_cast<Call*>(data);
                try {
                    c->job();
                    c->done.set_value();
                } catch (...) {
                    c->done.set_exception(std::current_exception());
                }
                return G_SOURCE_REMOVE;
            },
            &call);
        call.done.get_future().get();
    }

    void add(const std::string& description) {
        GError* error = nullptr;
        if (!umockdev_testbed_add_from_string(testbed, description.c_str(), &error)) {
            const std::string message = error != nullptr ? error->message : "?";
            g_clear_error(&error);
            throw std::runtime_error("umockdev refused the device: " + message);
        }
    }
};

UsbSlots::UsbSlots() : bed_(std::make_unique<Bed>()) {
    bed_->run([this] {
        bed_->add("P: /devices/pci0000:00/0000:00:14.0\nE: SUBSYSTEM=pci\nE: DRIVER=xhci_hcd\n\n"
                  "P: " + hub + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n");
    });
}

UsbSlots::~UsbSlots() {
    for (auto& [ports, adapter] : plugged_) {
        adapter.board->stop();
    }
}

std::string UsbSlots::slotOf(const std::string& ports) {
    return "pci-0000:00:14.0-usb-0:" + ports + ":1.0";
}

std::string UsbSlots::root() const {
    std::string dir;
    bed_->run([this, &dir] {
        gchar* text = umockdev_testbed_get_root_dir(bed_->testbed);
        dir = text;
        g_free(text);
    });
    return dir;
}

const Plugged& UsbSlots::plug(const std::string& ports, const std::string& serial, vboard::Script script,
                              PlugOptions options) {
    if (plugged_.contains(ports)) {
        throw std::logic_error("an adapter is in USB port " + ports + " already");
    }
    const std::string tty = "ttyUSB" + std::to_string(next_++);
    const std::string usb = hub + "/1-" + ports;
    const std::string interface = usb + "/1-" + ports + ":1.0";
    Plugged adapter{slotOf(ports), "/dev/" + tty, serial, nullptr};
    std::string description = "P: " + usb + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n" +
                              "A: idVendor=0403\nA: idProduct=6001\nA: manufacturer=FTDI\nA: product=FT232R USB UART\n" +
                              (serial.empty() ? "" : "A: serial=" + serial + "\n") + "\n" +
                              "P: " + interface + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: DRIVER=ftdi_sio\n\n" +
                              "P: " + interface + "/" + tty + "\nE: SUBSYSTEM=usb-serial\nE: DRIVER=ftdi_sio\n" +
                              "A: port_number=0\n\n" +
                              // A legacy serial port's major number: the mock's isatty() says yes only for it.
                              "P: " + interface + "/" + tty + "/tty/" + tty + "\nN: " + tty + "\nE: SUBSYSTEM=tty\n" +
                              "E: DEVNAME=/dev/" + tty + "\nE: MAJOR=4\nE: MINOR=" + std::to_string(64 + next_) + "\n";
    if (options.idPath) {
        description += "E: ID_PATH=" + adapter.slot + "\n";
    }
    if (!serial.empty()) {
        description += "E: ID_SERIAL_SHORT=" + serial + "\n";
    }
    int master = -1;
    bed_->run([this, &description, &adapter, &interface, &tty, &master] {
        bed_->add(description);
        // The link from the tty to its port, which the mock leaves out; the
        // tty's add event once more now that it is whole, as the kernel sends it.
        gchar* sys = umockdev_testbed_get_sys_dir(bed_->testbed);
        const std::string ttyPath = interface + "/" + tty + "/tty/" + tty;
        std::filesystem::create_directory_symlink("../..", std::string(sys) + ttyPath + "/device");
        g_free(sys);
        umockdev_testbed_uevent(bed_->testbed, ("/sys" + ttyPath).c_str(), "add");
        GError* error = nullptr;
        if (!umockdev_testbed_attach_ioctl(bed_->testbed, adapter.device.c_str(), bed_->handler, &error)) {
            const std::string message = error != nullptr ? error->message : "?";
            g_clear_error(&error);
            throw std::runtime_error("umockdev cannot serve the ioctls of " + adapter.device + ": " + message);
        }
        master = umockdev_testbed_get_dev_fd(bed_->testbed, adapter.device.c_str());
    });
    if (master < 0) {
        throw std::runtime_error("umockdev made no pseudo-terminal for " + adapter.device);
    }
    adapter.board = std::make_unique<vboard::VirtualBoard>(std::move(script), master);
    return plugged_[ports] = std::move(adapter);
}

void UsbSlots::unplug(const std::string& ports) {
    Plugged& adapter = plugged_.at(ports);
    adapter.board->stop();
    const std::string tty = adapter.device.substr(5);
    const std::string usb = hub + "/1-" + ports;
    const std::string interface = usb + "/1-" + ports + ":1.0";
    bed_->run([this, &adapter, &tty, &usb, &interface] {
        // The mock's removal tells no one: the events go first, the tty's
        // first as the kernel sends them.
        for (const std::string& device : {interface + "/" + tty + "/tty/" + tty, interface + "/" + tty, interface, usb}) {
            umockdev_testbed_uevent(bed_->testbed, ("/sys" + device).c_str(), "remove");
        }
        umockdev_testbed_detach_ioctl(bed_->testbed, adapter.device.c_str(), nullptr);
        umockdev_testbed_remove_device(bed_->testbed, ("/sys" + usb).c_str());
        // The mock leaves the bus's links to the devices behind, and would
        // refuse the same USB port the next time.
        gchar* sys = umockdev_testbed_get_sys_dir(bed_->testbed);
        std::error_code error;
        for (const auto& bus : std::filesystem::directory_iterator(std::string(sys) + "/bus", error)) {
            for (const auto& link : std::filesystem::directory_iterator(bus.path() / "devices", error)) {
                if (link.is_symlink() && !std::filesystem::exists(link.path())) {
                    std::filesystem::remove(link.path());
                }
            }
        }
        g_free(sys);
    });
    plugged_.erase(ports);
}

}  // namespace boardflash::testing
