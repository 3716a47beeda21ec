// The per-user store on macOS: ~/Library/Preferences/com.quillary.<name>.plist,
// a dictionary of key to string. Read in XML or binary form; written as XML
// (CoreFoundation writes dictionary keys sorted).
#include "fiscora/utils/platform/platform_config_manager.h"

#include <cstring>
#include <string>
#include <string_view>

#include <CoreFoundation/CoreFoundation.h>

#include "fiscora/utils/platform/config_store_file.h"

namespace fiscora {
namespace fs = std::filesystem;
namespace {

using config_store_file::print_line;
using config_store_file::StoreError;

// Owns one CoreFoundation reference and releases it at the end of the scope, also when a
// StoreError is thrown. It takes over the reference it is given without retaining it, so pass only
// results of Create or Copy functions or of the helpers here that hand over ownership. Copying is
// disabled because two owners would release the same object twice.
template <typename T>
struct CfRef {
    T ref = nullptr;
    explicit CfRef(T value = nullptr) : ref(value) {}
    CfRef(const CfRef&) = delete;
    CfRef& operator=(const CfRef&) = delete;
    ~CfRef() {
        // CFRelease must not be called with null.
        if (ref) CFRelease(ref);
    }
};

std::string to_utf8(CFStringRef text) {
    if (!text) return {};
    const CFIndex length = CFStringGetLength(text);
    // The length counts UTF-16 units, so the buffer is sized for the worst case in UTF-8, plus one
    // byte for the terminating NUL.
    const CFIndex capacity = CFStringGetMaximumSizeForEncoding(length, kCFStringEncodingUTF8) + 1;
    std::string out(static_cast<std::size_t>(capacity), '\0');
    if (!CFStringGetCString(text, out.data(), capacity, kCFStringEncodingUTF8)) return {};
    // Cuts the worst-case buffer down to the bytes really written; without this the result would
    // carry trailing NULs.
    out.resize(std::strlen(out.c_str()));
    return out;
}

// The caller owns the returned string and wraps it in a CfRef. It is never null, because a failed
// conversion throws.
CFStringRef make_string(const std::string& text) {
    CFStringRef out = CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                              static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
    if (!out) throw StoreError("text is not valid UTF-8");
    return out;
}

std::string error_description(CFErrorRef error) {
    if (!error) return "unknown error";
    // A Copy function hands over ownership, so the description has to be released here.
    CfRef<CFStringRef> description(CFErrorCopyDescription(error));
    return to_utf8(description.ref);
}

// The dictionary of the file (mutable, owned by the caller), or nullptr when there is no file.
CFMutableDictionaryRef read_store(const fs::path& file) {
    const auto bytes = config_store_file::read_bytes(file);
    if (!bytes) return nullptr;
    CfRef<CFDataRef> data(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes->data()),
                                       static_cast<CFIndex>(bytes->size())));
    CFErrorRef error = nullptr;
    // Mutable containers are requested because store_set and store_delete change the returned
    // dictionary in place; this is also what makes the cast at the end valid.
    CFPropertyListRef list = CFPropertyListCreateWithData(kCFAllocatorDefault, data.ref,
                                                          kCFPropertyListMutableContainersAndLeaves, nullptr, &error);
    if (!list) {
        const std::string message = error_description(error);
        // The error object belongs to the caller, so it is released, but only after its text has
        // been copied out.
        if (error) CFRelease(error);
        throw StoreError(message);
    }
    // A property list may have an array or a string at its top level, so the type is checked
    // before the cast. The list has no CfRef yet and must be released by hand before throwing.
    if (CFGetTypeID(list) != CFDictionaryGetTypeID()) {
        CFRelease(list);
        throw StoreError("the property list does not hold a dictionary");
    }
    return static_cast<CFMutableDictionaryRef>(const_cast<void*>(list));
}

// Written as XML through config_store_file::replace.
void write_store(const fs::path& file, CFDictionaryRef members) {
    CFErrorRef error = nullptr;
    CfRef<CFDataRef> data(CFPropertyListCreateData(kCFAllocatorDefault, members, kCFPropertyListXMLFormat_v1_0, 0,
                                                   &error));
    if (!data.ref) {
        const std::string message = error_description(error);
        if (error) CFRelease(error);
        throw StoreError(message);
    }
    // The view points into the bytes of `data`, which stays alive until the replacement has
    // returned.
    config_store_file::replace(file, std::string_view(reinterpret_cast<const char*>(CFDataGetBytePtr(data.ref)),
                                                      static_cast<std::size_t>(CFDataGetLength(data.ref))));
}

// Turns a stored value into text; types not handled here, such as dates, data and containers, give
// nothing and make store_get answer the default.
std::optional<std::string> value_text(CFTypeRef value) {
    const CFTypeID type = CFGetTypeID(value);
    if (type == CFStringGetTypeID()) return to_utf8(static_cast<CFStringRef>(value));
    if (type == CFBooleanGetTypeID()) return CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? "True" : "False";
    if (type == CFNumberGetTypeID()) {
        const auto number = static_cast<CFNumberRef>(value);
        if (CFNumberIsFloatType(number)) {
            double d = 0;
            CFNumberGetValue(number, kCFNumberDoubleType, &d);
            // std::to_string writes six decimals, so a stored 1.5 reads as "1.500000".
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
        // No file yet means starting from an empty dictionary. The type callbacks make it retain
        // its keys and values, and compare keys by content and not by address.
        if (!members.ref)
            members.ref = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                    &kCFTypeDictionaryValueCallBacks);
        CfRef<CFStringRef> name(make_string(key));
        CfRef<CFStringRef> text(make_string(value));
        // Adds the key or replaces its value. The dictionary keeps its own references, so `name`
        // and `text` may release theirs at the end of the scope.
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
        // A borrowed reference that lives as long as `members`; it must not be released or put in
        // a CfRef.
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
        // The file is written only when there is something to remove.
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
