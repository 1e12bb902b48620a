// A self-signed EC P-256 certificate for "localhost" and its key (made once with
// openssl req -x509 -newkey ec), for tests that only parse them.
#pragma once

inline constexpr char kTestCertPem[] = R"(-----BEGIN CERTIFICATE-----
MIIBljCCATugAwIBAgIUGJqARSXAaVKKlCtuh0i3n0DK4vIwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJbG9jYWxob3N0MCAXDTI2MTIyNzE0MzU0NFoYDzIxMjYxMjAz
MTQzNTQ0WjAUMRIwEAYDVQQDDAlsb2NhbGhvc3QwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAATDHOJ1kcw2sVc6JMX9jpnDhr69uMkSD4SSqwecFswOdXr9j69ocLql
Tb1ZJHvVxnLYKG2MwlzH+Hw7JKMQMnC9o2kwZzAdBgNVHQ4EFgQUC9Dn4Sn+F6uZ
XW0QOYEmAeL65AYwHwYDVR0jBBgwFoAUC9Dn4Sn+F6uZXW0QOYEmAeL65AYwDwYD
VR0TAQH/BAUwAwEB/zAUBgNVHREEDTALgglsb2NhbGhvc3QwCgYIKoZIzj0EAwID
SQAwRgIhAP5rP38nG72MFUatNAN/tfUy6MFgommrGnJfg0Jc/RBQAiEAx2iieJb7
xDXlPtBmO+aDErYQRXGlWNhfhsVeWJigDBM=
-----END CERTIFICATE-----
)";

inline constexpr char kTestKeyPem[] = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgZ7iLv0yrACr/BcoD
LvneSHSs7wijjHvp8DAZVOTZxLChRANCAATDHOJ1kcw2sVc6JMX9jpnDhr69uMkS
D4SSqwecFswOdXr9j69ocLqlTb1ZJHvVxnLYKG2MwlzH+Hw7JKMQMnC9
-----END PRIVATE KEY-----
)";
