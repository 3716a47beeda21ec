// The per-user store on macOS: ~/Library/Preferences/com.quillary.<name>.plist,
// a dictionary of key to string. Read in XML or binary form; written as XML
// (CoreFoundation writes dictionary keys sorted).
#include "fiscora/utils/platform/platform_config_manager.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <CoreFoundation/CoreFoundation.h>
#include <fcntl.h>
#include <unistd.h>

namespace fiscora {
namespace fs = std::filesystem;
namespace {

struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

template <typename T>
struct CfRef {
    T ref = nullptr;
    explicit CfRef(T value = nullptr) : ref(value) {}
    CfRef(const CfRef&) = delete;
    CfRef& operator=(const CfRef&) = delete;
    ~CfRef() {
        if (ref) CFRelease(ref);
    }
};

void print_line(const char* prefix, const std::string& error) { std::cout << prefix << error << std::endl; }

std::string errno_text(const fs::path& file) {
    const int code = errno;
    return "[Errno " + std::to_string(code) + "] " + std::strerror(code) + ": '" + file.string() + "'";
}

std::string to_utf8(CFStringRef text) {
    if (!text) return {};
    const CFIndex length = CFStringGetLength(text);
    const CFIndex capacity = CFStringGetMaximumSizeForEncoding(length, kCFStringEncodingUTF8) + 1;
    std::string out(static_cast<std::size_t>(capacity), '\0');
    if (!CFStringGetCString(text, out.data(), capacity, kCFStringEncodingUTF8)) return {};
    out.resize(std::strlen(out.c_str()));
    return out;
}

CFStringRef make_string(const std::string& text) {
    CFStringRef out = CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                              static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
    if (!out) throw StoreError("text is not valid UTF-8");
    return out;
}

std::string error_description(CFErrorRef error) {
    if (!error) return "unknown error";
    CfRef<CFStringRef> description(CFErrorCopyDescription(error));
    return to_utf8(description.ref);
}

// The dictionary of the file (mutable, owned by the caller), or nullptr when there is no file.
CFMutableDictionaryRef read_store(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        if (ec) throw StoreError(ec.message());
        return nullptr;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) throw StoreError(errno_text(file));
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw StoreError(errno_text(file));
    CfRef<CFDataRef> data(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes.data()),
                                       static_cast<CFIndex>(bytes.size())));
    CFErrorRef error = nullptr;
    CFPropertyListRef list = CFPropertyListCreateWithData(kCFAllocatorDefault, data.ref,
                                                          kCFPropertyListMutableContainersAndLeaves, nullptr, &error);
    if (!list) {
        const std::string message = error_description(error);
        if (error) CFRelease(error);
        throw StoreError(message);
    }
    if (CFGetTypeID(list) != CFDictionaryGetTypeID()) {
        CFRelease(list);
        throw StoreError("the property list does not hold a dictionary");
    }
    return static_cast<CFMutableDictionaryRef>(const_cast<void*>(list));
}

// Written beside the file and renamed over it, so a failed write never leaves half a file.
void write_store(const fs::path& file, CFDictionaryRef members) {
    CFErrorRef error = nullptr;
    CfRef<CFDataRef> data(CFPropertyListCreateData(kCFAllocatorDefault, members, kCFPropertyListXMLFormat_v1_0, 0,
                                                   &error));
    if (!data.ref) {
        const std::string message = error_description(error);
        if (error) CFRelease(error);
        throw StoreError(message);
    }
    const auto* bytes = CFDataGetBytePtr(data.ref);
    const auto size = static_cast<std::size_t>(CFDataGetLength(data.ref));
    const fs::path temporary =
        file.parent_path() / ("." + file.filename().string() + "." + std::to_string(::getpid()) + ".tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw StoreError(errno_text(temporary));
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, bytes + written, size - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            const std::string message = errno_text(temporary);
            ::close(fd);
            ::unlink(temporary.c_str());
            throw StoreError(message);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const std::string message = errno_text(temporary);
        ::unlink(temporary.c_str());
        throw StoreError(message);
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        const std::string message = errno_text(file);
        ::unlink(temporary.c_str());
        throw StoreError(message);
    }
}

std::optional<std::string> value_text(CFTypeRef value) {
    const CFTypeID type = CFGetTypeID(value);
    if (type == CFStringGetTypeID()) return to_utf8(static_cast<CFStringRef>(value));
    if (type == CFBooleanGetTypeID()) return CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? "True" : "False";
    if (type == CFNumberGetTypeID()) {
        const auto number = static_cast<CFNumberRef>(value);
        if (CFNumberIsFloatType(number)) {
            double d = 0;
            CFNumberGetValue(number, kCFNumberDoubleType, &d);
            return std::to_string(d);
        }
        long long n = 0;
        CFNumberGetValue(number, kCFNumberLongLongType, &n);
        return std::to_string(n);
    }
    return std::nullopt;
}

}  // namespace

bool PlatformConfigManager::store_set(const std::string& key, const std::string& value) {
    try {
        CfRef<CFMutableDictionaryRef> members(read_store(store_file_));
        if (!members.ref)
            members.ref = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                    &kCFTypeDictionaryValueCallBacks);
        CfRef<CFStringRef> name(make_string(key));
        CfRef<CFStringRef> text(make_string(value));
        CFDictionarySetValue(members.ref, name.ref, text.ref);
        write_store(store_file_, members.ref);
        return true;
    } catch (const StoreError& e) {
        print_line("macOS plist set error: ", e.what());
    }
    return false;
}

std::optional<std::string> PlatformConfigManager::store_get(const std::string& key,
                                                            const std::optional<std::string>& default_value) {
    try {
        CfRef<CFMutableDictionaryRef> members(read_store(store_file_));
        if (!members.ref) return default_value;
        CfRef<CFStringRef> name(make_string(key));
        const void* found = CFDictionaryGetValue(members.ref, name.ref);
        if (!found) return default_value;
        if (auto text = value_text(found)) return text;
        return default_value;
    } catch (const StoreError& e) {
        print_line("macOS plist get error: ", e.what());
    }
    return default_value;
}

bool PlatformConfigManager::store_delete(const std::string& key) {
    try {
        CfRef<CFMutableDictionaryRef> members(read_store(store_file_));
        if (!members.ref) return true;
        CfRef<CFStringRef> name(make_string(key));
        if (CFDictionaryContainsKey(members.ref, name.ref)) {
            CFDictionaryRemoveValue(members.ref, name.ref);
            write_store(store_file_, members.ref);
        }
        return true;
    } catch (const StoreError& e) {
        print_line("macOS plist delete error: ", e.what());
    }
    return false;
}

}  // namespace fiscora
