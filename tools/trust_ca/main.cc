// nv_trust_ca.exe FILE: adds the PEM certificate in FILE to the current user's trusted root
// certificates. The Windows end-to-end run uses it to make its Wine prefix trust the test CA, as an
// administrator would deploy a company CA on a real machine. Wine's certutil does not do this.
#include <windows.h>
// After windows.h, which it builds on.
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: nv_trust_ca FILE.pem\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream pem;
  pem << in.rdbuf();
  const std::string text = pem.str();
  if (!in || text.empty()) {
    std::fprintf(stderr, "nv_trust_ca: cannot read %s\n", argv[1]);
    return 1;
  }

  DWORD size = 0;
  if (!CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()),
                            CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
    std::fprintf(stderr, "nv_trust_ca: %s holds no PEM certificate\n", argv[1]);
    return 1;
  }
  std::vector<BYTE> der(size);
  CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER,
                       der.data(), &size, nullptr, nullptr);

  PCCERT_CONTEXT cert =
      CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), size);
  if (cert == nullptr) {
    std::fprintf(stderr, "nv_trust_ca: not a certificate (error %lu)\n", GetLastError());
    return 1;
  }
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  const bool added = store != nullptr && CertAddCertificateContextToStore(
                                             store, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  const DWORD error = GetLastError();
  if (store != nullptr) CertCloseStore(store, 0);
  CertFreeCertificateContext(cert);
  if (!added) {
    std::fprintf(stderr, "nv_trust_ca: cannot add to the Root store (error %lu)\n", error);
    return 1;
  }
  return 0;
}
