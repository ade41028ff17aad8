// Reads other processes' command lines from outside, as a process list does (Windows only).
//   cmdlinepeek list NAME   for every process whose program is NAME (any case), one line per
//                           way of reading: "nt<TAB>line" (NtQueryInformationProcess with
//                           ProcessCommandLineInformation) and "peb<TAB>line" (the process
//                           parameters read through ReadProcessMemory); "nt-failed"/"peb-failed"
//                           with the reason when a way does not answer. Exit 2: none found.
//   cmdlinepeek hold FILE ...   waits until FILE exists (at most two minutes): a process whose
//                           arguments are there to be read.
#include <windows.h>
// after windows.h
#include <tlhelp32.h>
#include <winternl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/fakes/fakeio.h"

namespace {

using QueryFn = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
constexpr PROCESSINFOCLASS kCommandLineInformation = static_cast<PROCESSINFOCLASS>(60);

QueryFn query() {
  static auto fn = reinterpret_cast<QueryFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  return fn;
}

std::string hex(unsigned long v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08lx", v);
  return buf;
}

bool viaNt(HANDLE h, std::string& out) {
  std::vector<unsigned char> buf(64 * 1024);
  ULONG got = 0;
  NTSTATUS st = query()(h, kCommandLineInformation, buf.data(), static_cast<ULONG>(buf.size()), &got);
  if (st != 0) return out = "status " + hex(static_cast<unsigned long>(st)), false;
  auto* us = reinterpret_cast<UNICODE_STRING*>(buf.data());
  out = fakeio::utf8(std::wstring(us->Buffer, us->Length / sizeof(wchar_t)).c_str());
  return true;
}

template <class T>
bool readAt(HANDLE h, const void* at, T& into) {
  SIZE_T got = 0;
  return ReadProcessMemory(h, at, &into, sizeof into, &got) && got == sizeof into;
}

bool viaPeb(HANDLE h, std::string& out) {
  PROCESS_BASIC_INFORMATION pbi{};
  ULONG got = 0;
  if (query()(h, ProcessBasicInformation, &pbi, sizeof pbi, &got) != 0) return out = "basic information", false;
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS params{};
  if (!readAt(h, pbi.PebBaseAddress, peb) || !readAt(h, peb.ProcessParameters, params))
    return out = "read error " + std::to_string(GetLastError()), false;
  std::wstring line(params.CommandLine.Length / sizeof(wchar_t), L'\0');
  SIZE_T n = 0;
  if (!ReadProcessMemory(h, params.CommandLine.Buffer, line.data(), params.CommandLine.Length, &n))
    return out = "read error " + std::to_string(GetLastError()), false;
  out = fakeio::utf8(line.c_str());
  return true;
}

int list(const wchar_t* name) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 1;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  int found = 0;
  for (BOOL more = Process32FirstW(snap, &pe); more; more = Process32NextW(snap, &pe)) {
    if (_wcsicmp(pe.szExeFile, name) != 0 || pe.th32ProcessID == GetCurrentProcessId()) continue;
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pe.th32ProcessID);
    if (!h) continue;
    ++found;
    std::string line;
    bool ok = viaNt(h, line);
    std::printf("%s\t%s\n", ok ? "nt" : "nt-failed", line.c_str());
    ok = viaPeb(h, line);
    std::printf("%s\t%s\n", ok ? "peb" : "peb-failed", line.c_str());
    CloseHandle(h);
  }
  CloseHandle(snap);
  return found ? 0 : 2;
}

int hold(const wchar_t* file) {
  for (int i = 0; i < 1200 && GetFileAttributesW(file) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(100);
  return 0;
}

}  // namespace

int main() {
  _setmode(_fileno(stdout), _O_BINARY);
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv && argc >= 3 && std::wstring(argv[1]) == L"list") return list(argv[2]);
  if (argv && argc >= 3 && std::wstring(argv[1]) == L"hold") return hold(argv[2]);
  std::fprintf(stderr, "usage: cmdlinepeek list NAME | hold FILE ...\n");
  return 64;
}
