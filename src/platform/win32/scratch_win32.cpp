// The platform layer on Windows: the run's private folder and unbuffered scratch files.
//
// Only calls that Windows 98 and NT 4 have: CreateFileA, SetFilePointer with its high
// part, ReadFile and WriteFile without overlapped positions (Windows 9x has none for
// files), CloseHandle.

#include "platform/platform.h"

#include "platform/win32/win32_internal.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

using trov_win32::dword_size;

bool plat_create_private_directory(const char* path) {
    // The user's temporary path is his own on Windows; the default security will do.
    return CreateDirectoryA(path, nullptr) != 0;
}

namespace {

constexpr DWORD SID_BYTES = 68; // SECURITY_MAX_SID_SIZE

// The calling user's SID and the owner the token gives to what it creates (the
// administrators' group for an administrator on Windows XP).
struct TokenSids {
    alignas(DWORD) BYTE user[SID_BYTES];
    alignas(DWORD) BYTE owner[SID_BYTES];
    bool has_owner;
};

bool token_sids(TokenSids* sids) {
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    alignas(void*) BYTE buffer[512];
    DWORD n = 0;
    bool ok = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &n) &&
              CopySid(SID_BYTES, sids->user, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
    sids->has_owner = ok && GetTokenInformation(token, TokenOwner, buffer, sizeof buffer, &n) &&
                      CopySid(SID_BYTES, sids->owner, reinterpret_cast<TOKEN_OWNER*>(buffer)->Owner);
    CloseHandle(token);
    return ok;
}

// S-1-5-18 (the system) or S-1-5-32-544 (the administrators).
struct WellKnownSid {
    alignas(DWORD) BYTE bytes[SID_BYTES];
    explicit WellKnownSid(bool administrators) {
        SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
        InitializeSid(bytes, &nt, administrators ? 2 : 1);
        *GetSidSubAuthority(bytes, 0) = administrators ? SECURITY_BUILTIN_DOMAIN_RID : SECURITY_LOCAL_SYSTEM_RID;
        if (administrators)
            *GetSidSubAuthority(bytes, 1) = DOMAIN_ALIAS_RID_ADMINS;
    }
};

// Rights that let someone put, remove or rename what is in a folder, or take it over.
constexpr DWORD CHANGING_RIGHTS = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                  WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;

bool denied() {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
}

// Whether the folder's owner and access list keep everybody else out.
bool only_ours(PSECURITY_DESCRIPTOR sd, const TokenSids& sids) {
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) || !owner)
        return false;
    if (!EqualSid(owner, const_cast<BYTE*>(sids.user)) &&
        !(sids.has_owner && EqualSid(owner, const_cast<BYTE*>(sids.owner))))
        return false;
    BOOL present = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || !dacl)
        return false; // no list: everybody may do anything
    WellKnownSid system(false), administrators(true);
    for (DWORD i = 0; i < dacl->AceCount; i++) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace))
            return false;
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        if (header->AceFlags & INHERIT_ONLY_ACE)
            continue; // for what is made inside, not for the folder
        // The deny types are 1, 6, 10 and 12; every other one may allow.  Each starts
        // with its header and its mask.
        if (header->AceType == ACCESS_DENIED_ACE_TYPE || header->AceType == 6 || header->AceType == 10 ||
            header->AceType == 12 || header->AceType == SYSTEM_AUDIT_ACE_TYPE ||
            header->AceType == SYSTEM_ALARM_ACE_TYPE)
            continue;
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        if (!(allowed->Mask & CHANGING_RIGHTS))
            continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE)
            return false; // an object or conditional entry: not one we can vouch for
        PSID who = const_cast<DWORD*>(&allowed->SidStart);
        if (EqualSid(who, const_cast<BYTE*>(sids.user)) || (sids.has_owner && EqualSid(who, const_cast<BYTE*>(sids.owner))) ||
            EqualSid(who, system.bytes) || EqualSid(who, administrators.bytes))
            continue;
        return false;
    }
    return true;
}

// A folder path in its full form with a trailing backslash; false when it has none.
bool folder_form(const char* path, char* out, DWORD size) {
    DWORD n = GetFullPathNameA(path, size, out, nullptr);
    if (n == 0 || n + 2 > size)
        return false;
    if (out[n - 1] != '\\' && out[n - 1] != '/') {
        out[n] = '\\';
        out[n + 1] = 0;
    }
    return true;
}

size_t below(const char* full_path, const char* base) {
    const size_t n = strlen(base);
    if (n == 0 || strlen(full_path) <= n)
        return 0;
    char head[MAX_PATH + 2];
    if (n >= sizeof head)
        return 0;
    memcpy(head, full_path, n);
    head[n] = 0;
    const char last = head[n - 1];
    head[n - 1] = base[n - 1]; // "\" or "/" after the folder's name: either will do
    return (last == '\\' || last == '/') && lstrcmpiA(head, base) == 0 ? n : 0;
}

} // namespace

bool plat_create_user_directory(const char* path) {
    // Windows 9x keeps no security at all.
    if (!trov_win32::is_nt())
        return CreateDirectoryA(path, nullptr) != 0;
    TokenSids sids;
    if (!token_sids(&sids))
        return false;
    // The user and the system (whose services, the Windows Installer's among them, may
    // have to read what the setup needs); administrators can take it over anyway.
    WellKnownSid system(false);
    alignas(DWORD) BYTE acl_bytes[512];
    auto* acl = reinterpret_cast<ACL*>(acl_bytes);
    if (!InitializeAcl(acl, sizeof acl_bytes, ACL_REVISION))
        return false;
    void* who[2] = {sids.user, system.bytes};
    for (DWORD i = 0; i < 2; i++) {
        void* ace = nullptr;
        // NT 4 knows no AddAccessAllowedAceEx: the inheritance goes into the entry after.
        if (!AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, who[i]) || !GetAce(acl, i, &ace))
            return false;
        static_cast<ACE_HEADER*>(ace)->AceFlags = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    }
    SECURITY_DESCRIPTOR sd;
    if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) || !SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE))
        return false;
    // From Windows 2000 on the temporary folder's inheritable entries would join the
    // list unless it is marked protected; NT 4 never adds them to a list given here.
    using SetControl = BOOL(WINAPI*)(PSECURITY_DESCRIPTOR, SECURITY_DESCRIPTOR_CONTROL, SECURITY_DESCRIPTOR_CONTROL);
    if (auto set_control = trov_win32::optional_proc<SetControl>("advapi32.dll", "SetSecurityDescriptorControl"))
        set_control(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    SECURITY_ATTRIBUTES sa = {sizeof sa, &sd, FALSE};
    return CreateDirectoryA(path, &sa) != 0;
}

bool plat_is_private_directory(const char* path) {
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return denied();
    if (!trov_win32::is_nt())
        return true;
    TokenSids sids;
    if (!token_sids(&sids))
        return denied();
    const SECURITY_INFORMATION wanted = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    alignas(void*) BYTE small[1024];
    DWORD need = 0;
    PSECURITY_DESCRIPTOR sd = small;
    void* large = nullptr;
    if (!GetFileSecurityA(path, wanted, sd, sizeof small, &need)) {
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || need == 0 || !(large = malloc(need)))
            return denied();
        sd = large;
        if (!GetFileSecurityA(path, wanted, sd, need, &need)) {
            free(large);
            return denied();
        }
    }
    const bool ours = only_ours(sd, sids);
    free(large);
    return ours || denied();
}

size_t plat_shared_temp_prefix(const char* full_path) {
    if (!full_path)
        return 0;
    char temp[MAX_PATH + 2], base[MAX_PATH + 2];
    const DWORD n = GetTempPathA(MAX_PATH, temp);
    if (n > 0 && n < MAX_PATH && folder_form(temp, base, sizeof base)) {
        if (size_t k = below(full_path, base))
            return k;
        // Often given in short names (C:\DOCUME~1\...); a folder typed by hand has the long.
        using LongPath = DWORD(WINAPI*)(LPCSTR, LPSTR, DWORD);
        if (auto long_path = trov_win32::optional_proc<LongPath>("kernel32.dll", "GetLongPathNameA")) {
            const DWORD m = long_path(base, temp, MAX_PATH);
            if (m > 0 && m < MAX_PATH && folder_form(temp, base, sizeof base))
                if (size_t k = below(full_path, base))
                    return k;
        }
    }
    // The Windows directory's own, where the program falls back for its work folder and
    // where Windows 9x keeps everybody's temporary files.
    const UINT w = GetWindowsDirectoryA(temp, MAX_PATH - 6);
    if (w > 0 && w < MAX_PATH - 6) {
        strcat(temp, temp[w - 1] == '\\' ? "temp\\" : "\\temp\\");
        if (folder_form(temp, base, sizeof base))
            return below(full_path, base);
    }
    return 0;
}

bool plat_is_own_directory(const char* path) {
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    // A junction or link in the folder's place is not ours to empty: its target may be
    // anything.
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

// The handle is atomic because plat_file_close may come from another thread than the one
// reading and writing; INVALID_HANDLE_VALUE once closed.
struct PlatFile {
    std::atomic<HANDLE> handle;
};

PlatFile* plat_file_create(const char* path) {
    // FILE_SHARE_DELETE would make Windows 9x refuse the call, and so would
    // FILE_FLAG_OPEN_REPARSE_POINT, which keeps NT from creating a file through a dangling
    // link of that name.
    DWORD flags = FILE_ATTRIBUTE_NORMAL | (trov_win32::is_nt() ? 0x00200000u : 0u);
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, CREATE_NEW, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return nullptr;
    void* memory = std::malloc(sizeof(PlatFile));
    if (!memory) {
        CloseHandle(h);
        DeleteFileA(path);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* file = new (memory) PlatFile;
    file->handle.store(h);
    return file;
}

PlatFile* plat_temp_file_create(const char* dir, const char* prefix, char* buf) {
    // GetTempFileNameA's own walk over the numbers, but the file it makes stays open:
    // that call closes its file, and a name handed on as a name may be taken by another
    // thread before its caller opens it again.
    if (!dir || !buf) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    char path[MAX_PATH];
    size_t base = lstrlenA(dir);
    if (base + 1 >= sizeof path) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    CopyMemory(path, dir, base);
    if (base > 0 && path[base - 1] != '\\' && path[base - 1] != '/')
        path[base++] = '\\';
    for (int i = 0; prefix && i < 3 && prefix[i]; i++)
        path[base++] = prefix[i];
    if (base + sizeof "FFFF.tmp" > sizeof path) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    // Start somewhere that differs between processes, so that two installers in one
    // folder do not walk the same numbers.
    const DWORD start = (GetCurrentProcessId() * 2654435761u) ^ GetTickCount();
    for (DWORD i = 0; i < 0xFFFF; ++i) {
        DWORD number = (start + i) % 0xFFFF + 1; // 1..FFFF: 0 means "use this name" to GetTempFileNameA
        for (int digit = 0; digit < 4; digit++)
            path[base + digit] = "0123456789ABCDEF"[(number >> (12 - 4 * digit)) & 0xF];
        CopyMemory(path + base + 4, ".tmp", sizeof ".tmp");
        PlatFile* file = plat_file_create(path);
        if (file) {
            CopyMemory(buf, path, lstrlenA(path) + 1);
            return file;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            return nullptr;
    }
    SetLastError(ERROR_FILE_EXISTS);
    return nullptr;
}

// The open handle of file, or INVALID_HANDLE_VALUE with the last error set.
static HANDLE open_handle(PlatFile* file) {
    HANDLE h = file ? file->handle.load() : INVALID_HANDLE_VALUE;
    if (h == INVALID_HANDLE_VALUE)
        SetLastError(ERROR_INVALID_HANDLE);
    return h;
}

bool plat_file_seek(PlatFile* file, int64_t offset) {
    HANDLE h = open_handle(file);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    if (offset < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    LONG high = static_cast<LONG>(static_cast<uint64_t>(offset) >> 32);
    DWORD low = SetFilePointer(h, static_cast<LONG>(static_cast<uint32_t>(offset)), &high, FILE_BEGIN);
    // The low part may be 0xFFFFFFFF on success; only the error tells.
    return low != INVALID_SET_FILE_POINTER || GetLastError() == NO_ERROR;
}

size_t plat_file_read(PlatFile* file, void* buf, size_t size) {
    HANDLE h = open_handle(file);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    auto* p = static_cast<char*>(buf);
    size_t done = 0;
    while (done < size) {
        DWORD got = 0;
        if (!ReadFile(h, p + done, dword_size(size - done), &got, nullptr))
            break;
        if (got == 0) {
            SetLastError(ERROR_HANDLE_EOF);
            break;
        }
        done += got;
    }
    return done;
}

size_t plat_file_write(PlatFile* file, const void* data, size_t size) {
    HANDLE h = open_handle(file);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    const auto* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        DWORD put = 0;
        if (!WriteFile(h, p + done, dword_size(size - done), &put, nullptr))
            break;
        if (put == 0) {
            SetLastError(ERROR_DISK_FULL);
            break;
        }
        done += put;
    }
    return done;
}

bool plat_file_close(PlatFile* file) {
    if (!file)
        return true;
    HANDLE h = file->handle.exchange(INVALID_HANDLE_VALUE);
    if (h == INVALID_HANDLE_VALUE)
        return true;
    return CloseHandle(h) != 0;
}

void plat_file_free(PlatFile* file) {
    if (!file)
        return;
    plat_file_close(file);
    file->~PlatFile();
    std::free(file);
}
