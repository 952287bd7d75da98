#include "jli_launch.h"

namespace
{

// The first four are runtime options (prefix "-J"), the fifth the main class.
// "contol" is the property value the name server has always been started with.
const char *const const_jargs[] = {
    "-J-ms8m",
    "-J-Dcom.vexa.CORBA.activation.DbDir=./orb.db",
    "-J-Djava.util.logging.LoggingPermission=contol",
    "-J-Dcom.vexa.CORBA.POA.ORBServerId=1",
    "com.vexa.corba.se.impl.naming.cosnaming.TransientNameServer",
};

const char *const const_appclasspath[] = {
    "/lib/tools.jar",
    "/classes",
};

const char *const full_version = "1.7.0_09-b30";
const char *const dot_version = "1.7";
const char *const const_progname = "java";
const char *const const_launcher = "java";
const int java_args = 1;
const int const_cpwildcard = 0;
const int const_javaw = 0;
const int const_ergo_class = 0;

template <typename T, unsigned long N> constexpr int count_of(T (&)[N])
{
    return static_cast<int>(N);
}

} // namespace

int main(int argc, char **argv)
{
    return JLI_Launch(argc, argv, count_of(const_jargs), const_jargs, count_of(const_appclasspath),
                      const_appclasspath, full_version, dot_version, const_progname, const_launcher,
                      java_args, const_cpwildcard, const_javaw, const_ergo_class);
}
