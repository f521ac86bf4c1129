// kyvelutil: stores a client certificate's private key in the user's keyring
// under the certificate's name, or removes it.
#include <getopt.h>
#include <glib.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "kyvel_linux/ConnStore/PkKeyring.h"
#include "kyvel_linux/ConnStore/SecureText.h"
#include "kyvel_linux/kyvelutil/PrivateKeyFile.h"

namespace {

void usage() {
    printf("\n Usage:\n");
    printf("\tkyvelutil -K <private key path> -C <certificate name>\n");
    printf("\tkyvelutil -D <certificate name>\n");
    printf("\tkyvelutil -H\n");
}

// What a deletion of the name's items found and did.
void print_deletion(int found, const char* name) {
    // found is the item count that the keyring call reported for the name, and zero means nothing
    // was there to remove.
    if (found == 0) {
        printf("No key exist in gnome-keyring for certificate %s\n", name);
        return;
    }
    printf("Retrieved the keys successfully from gnome keyring \n");
    printf(" Successfully deleted the certificate(s)\n");
}

// The key file is read and checked first, so a refused file never reaches the keyring. earlier is
// filled by pk_keyring_store and decides which deletion message is printed.
bool add_privfile_to_gnome_keyring(const char* keyPath, const char* name) {
    SecureText key;
    std::string why;
    if (!readprivateKeyFile(keyPath, name, key, &why)) {
        printf(" Private key refused: %s\n", why.c_str());
        return false;
    }
    std::string err;
    int earlier = 0;
    if (pk_keyring_store(name, key.data(), key.size(), &err, &earlier) != PkKeyringResult::kOk) {
        printf(" Failed to create keyring item : %s\n", err.c_str());
        return false;
    }
    // The new item is made before the old ones go, so a failure keeps the old key.
    print_deletion(earlier, name);
    printf("Private Key added to gnome keyring successfully.\n");
    return true;
}

// 0 done (also when there was nothing to delete), 255 when a deletion failed.
int delete_cert_item(const char* name) {
    int count = 0;
    std::string err;
    // kNone, meaning no item under the name, is reported the same way as a success.
    switch (pk_keyring_delete(name, &count, &err)) {
    case PkKeyringResult::kOk:
    case PkKeyringResult::kNone:
        print_deletion(count, name);
        return 0;
    default:
        printf("Unable to delete gnome key ring item (%s)\n", err.c_str());
        return 255;
    }
}

}  // namespace

int main(int argc, char** argv) {
    static const struct option longOpts[] = {
        {"privateKeyPath", required_argument, nullptr, 'K'},
        {"publicKeyPath", required_argument, nullptr, 'C'},
        {"certificateName", required_argument, nullptr, 'D'},
        {"Help", no_argument, nullptr, 'H'},
        {nullptr, 0, nullptr, 0},
    };
    const char* keyPath = nullptr;
    const char* certName = nullptr;
    const char* deleteName = nullptr;
    // With opterr at 0, getopt prints nothing itself. Unknown options and missing arguments come
    // back as '?' and are reported in the default case.
    opterr = 0;
    int c;
    while ((c = getopt_long_only(argc, argv, "K:C:H:D:", longOpts, nullptr)) != -1) {
        switch (c) {
        case 'K': keyPath = optarg; break;
        case 'C': certName = optarg; break;
        case 'D': deleteName = optarg; break;
        case 'H': usage(); return 0;
        default:
            // optopt holds the letter for a bad short option or a missing argument. A bad long
            // option leaves it 0, so the word itself at argv[optind - 1] is printed.
            if (optopt)
                printf(" Invalid option '%c' \n", optopt);
            else
                printf("Invalid option %s \n", argv[optind - 1]);
            usage();
            return 1;
        }
    }
    // For example, "-K key.pem" alone fails because keyPath is set and certName is not, and a
    // leftover word such as "extra" fails optind < argc.
    if (optind < argc || (keyPath != nullptr) != (certName != nullptr)) {
        printf(" -K and -C go together, and take no further words\n");
        usage();
        return 1;
    }
    std::string err;
    // The keyring daemon is checked before any work, so both storing and deleting end early with
    // 255 when it cannot be reached.
    if (pk_keyring_reachable(&err) != PkKeyringResult::kOk) {
        printf(" Can't communicate with gnome-keyring-daemon\n");
        return 255;
    }
    g_set_application_name("kyvelutil");
    // Storing takes precedence: when -D is given together with -K and -C, only the store runs.
    if (keyPath && certName) {
        printf(" Public Key  %s Private Key %s\n", certName, keyPath);
        if (!add_privfile_to_gnome_keyring(keyPath, certName)) {
            printf(" Failed to add gnome keyring item \n");
            return 255;
        }
        return 0;
    }
    if (deleteName) return delete_cert_item(deleteName);
    // A run with no options at all prints the usage and answers 0.
    usage();
    return 0;
}
