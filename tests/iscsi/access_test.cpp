// Local access control: the owner of the peer's socket as the kernel reports
// it, the "allow_users" policy, and the accept path refusing other users
// before a byte is read.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "iscsi/peer.h"
#include "target_fixture.h"

namespace {

constexpr uid_t kNobody = 65534;

std::string last_error() {
    char buf[kErrSize];
    get_err(buf, sizeof buf);
    return buf;
}

// A loopback connection to port whose socket was made by a child process
// running as uid, handed back over a unix socket; -1 when that fails.
int connect_as(uid_t uid, int port) {
    int sp[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        // Only system calls from here on: the parent has threads.
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s < 0 || connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) _exit(3);
        char one = 1;
        iovec iov{&one, 1};
        alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = ctl;
        mh.msg_controllen = sizeof ctl;
        cmsghdr *cm = CMSG_FIRSTHDR(&mh);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(cm), &s, sizeof s);
        _exit(sendmsg(sp[1], &mh, 0) == 1 ? 0 : 4);
    }
    close(sp[1]);
    int fd = -1;
    if (pid > 0) {
        char one;
        iovec iov{&one, 1};
        alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = ctl;
        mh.msg_controllen = sizeof ctl;
        if (recvmsg(sp[0], &mh, MSG_CMSG_CLOEXEC) == 1) {
            if (cmsghdr *cm = CMSG_FIRSTHDR(&mh); cm && cm->cmsg_type == SCM_RIGHTS)
                std::memcpy(&fd, CMSG_DATA(cm), sizeof fd);
        }
        int status;
        waitpid(pid, &status, 0);
    }
    close(sp[0]);
    return fd;
}

// A listener on a free loopback port and the accepted end of one connection.
struct Loopback {
    int listener = -1;
    int port = 0;
    Loopback() { listener = ts::listen_loopback(4, &port); }
    ~Loopback() {
        if (listener >= 0) close(listener);
    }
    int accept_one() { return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }
};

TEST(PeerUid, NamesTheOwnerOfTheOtherEnd) {
    Loopback lb;
    ASSERT_GE(lb.listener, 0);
    ts::PduInitiator mine;
    ASSERT_TRUE(mine.connect(lb.port));
    int s = lb.accept_one();
    ASSERT_GE(s, 0);
    uid_t uid = 12345;
    EXPECT_EQ(peer_uid(s, &uid), 0) << std::strerror(errno);
    EXPECT_EQ(uid, geteuid());
    close(s);

    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a socket as another user";
    int theirs = connect_as(kNobody, lb.port);
    ASSERT_GE(theirs, 0);
    s = lb.accept_one();
    ASSERT_GE(s, 0);
    EXPECT_EQ(peer_uid(s, &uid), 0) << std::strerror(errno);
    EXPECT_EQ(uid, kNobody);
    close(s);
    close(theirs);
}

// A peer socket already closed has no owner to trust: the kernel would report
// uid 0 for it, which must not pass for root.
TEST(PeerUid, FailsForAPeerThatIsGoneOrNotTcp) {
    Loopback lb;
    ASSERT_GE(lb.listener, 0);
    {
        ts::PduInitiator gone;
        ASSERT_TRUE(gone.connect(lb.port));
        gone.close();
    }
    int s = lb.accept_one();
    ASSERT_GE(s, 0);
    uid_t uid = 12345;
    EXPECT_NE(peer_uid(s, &uid), 0);
    EXPECT_EQ(uid, 12345u);
    close(s);

    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    EXPECT_NE(peer_uid(sp[0], &uid), 0);
    close(sp[0]);
    close(sp[1]);
}

TEST(AllowUsers, ParsesNamesUidsAndAny) {
    struct Case {
        const char *text;
        int rc;
        bool nobody_allowed, uid_4242_allowed;
    } cases[] = {
        {nullptr, 0, false, false},
        {"", 0, false, false},
        {"any", 0, true, true},
        {"nobody", 0, true, false},
        {" nobody , 4242 ", 0, true, true},
        {"65534", 0, true, false},
        {"root,4242", 0, false, true},
        {"nobody,,4242", NUVELKA_E_ARG, false, false},
        {"nobody,", NUVELKA_E_ARG, false, false},
        {"no-such-user-here", NUVELKA_E_ARG, false, false},
        {"12x", NUVELKA_E_ARG, false, false},
        {"4294967295", NUVELKA_E_ARG, false, false},
        {"99999999999", NUVELKA_E_ARG, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        access_policy_t p;
        const status_t st = access_policy_parse(c.text, &p);
        EXPECT_EQ(st ? 0 : NUVELKA_E_ARG, c.rc);
        if (c.rc != 0) {
            EXPECT_NE(st.message.find("allow_users"), std::string::npos) << st.message;
        }
        EXPECT_EQ(access_uid_allowed(p, kNobody), c.nobody_allowed);
        EXPECT_EQ(access_uid_allowed(p, 4242), c.uid_4242_allowed);
        EXPECT_TRUE(access_uid_allowed(p, 0));
        EXPECT_TRUE(access_uid_allowed(p, geteuid()));
    }
    // A bad value leaves the policy as it was.
    access_policy_t p;
    ASSERT_TRUE(access_policy_parse("nobody", &p));
    const status_t st = access_policy_parse("nobody,no-such-user-here", &p);
    EXPECT_FALSE(st);
    EXPECT_NE(st.message.find("'no-such-user-here'"), std::string::npos) << st.message;
    EXPECT_TRUE(access_uid_allowed(p, kNobody));
    p = access_policy_t{};
    EXPECT_FALSE(access_uid_allowed(p, kNobody));
}

class AccessServer : public tf::TargetTest {
protected:
    void SetUp() override {
        TargetTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "needs root to make a socket as another user";
        clear_err();
    }
};

TEST_F(AccessServer, AnotherUserIsClosedOnBeforeLoginWhileTheOwnerIsServed) {
    start_server();
    ts::PduInitiator other;
    other.adopt(connect_as(kNobody, port));
    ASSERT_GE(other.fd(), 0);
    // The login is sent at once; the target closes without reading or answering it.
    uint8_t bhs[48];
    other.login_bhs(bhs, 0x81, 1, 1);
    ASSERT_TRUE(other.send_pdu(bhs, ts::make_kv({{"InitiatorName", "iqn.x"}, {"SessionType", "Discovery"}})));
    EXPECT_TRUE(tf::closed_without_reply(other.fd()));
    EXPECT_NE(last_error().find("uid 65534"), std::string::npos) << last_error();

    // The owner is served next, on the same server thread.
    ASSERT_TRUE(ini.connect(port));
    EXPECT_TRUE(ini.login_normal(NUVELKA_TARGET_IQN)) << ini.last_error;
}

TEST_F(AccessServer, AllowUsersAdmitsTheUser) {
    for (const char *allow : {"nobody", "any"}) {
        SCOPED_TRACE(allow);
        access_policy_t p;
        ASSERT_TRUE(access_policy_parse(allow, &p));
        target->set_access(p);
        start_server();
        ts::PduInitiator other;
        other.adopt(connect_as(kNobody, port));
        ASSERT_GE(other.fd(), 0);
        EXPECT_TRUE(other.login_normal(NUVELKA_TARGET_IQN)) << other.last_error;
        uint8_t tur[6] = {};
        EXPECT_EQ(other.scsi(tur, sizeof tur, 0, false, false).status, 0);
        other.close();
        stop_server();
    }
}

}  // namespace
