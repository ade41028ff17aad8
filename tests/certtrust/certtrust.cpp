// certtrust add|remove CERT.pem: adds the PEM certificate to the current user's Root store, or
// removes it from there. Exit code 0 on success, 1 with a line on standard error otherwise.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Decodes the PEM file to DER bytes, then adds them to the store or removes the matching
// certificate. Once the store is open, failures set rc instead of returning, so the store is still
// closed. fail reads GetLastError, so it must directly follow the failing call.
int fail(const char* what) {
  std::fprintf(stderr, "certtrust: %s (error %lu)\n", what, GetLastError());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::string(argv[1]) != "add" && std::string(argv[1]) != "remove")) {
    std::fprintf(stderr, "usage: certtrust add|remove CERT.pem\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream pem;
  pem << in.rdbuf();
  const std::string text = pem.str();
  // A file that cannot be opened also leaves the text empty.
  if (text.empty()) return fail("cannot read the certificate file");
  DWORD size = 0;
  // The null buffer makes this call only report the needed length in size, which the second call
  // takes as its buffer's capacity.
  if (!CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                            nullptr))
    return fail("not a PEM certificate");
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                            nullptr, nullptr))
    return fail("not a PEM certificate");
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (!store) return fail("cannot open the Root store");
  int rc = 0;
  if (std::string(argv[1]) == "add") {
    // Replacing an existing copy lets a repeated add succeed.
    if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
      rc = fail("cannot add the certificate");
  } else {
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
    if (!cert) {
      rc = fail("not a certificate");
    } else {
      PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
      // Deleting frees found even on failure, so only cert is freed below. A certificate absent
      // from the store leaves rc at 0.
      if (found && !CertDeleteCertificateFromStore(found)) rc = fail("cannot remove the certificate");
      CertFreeCertificateContext(cert);
    }
  }
  CertCloseStore(store, 0);
  return rc;
}
