// The password hash must be the one crypt(3) computes: the login, dropbear
// and proftpd check it with their own code. Vectors from openssl passwd -6.
#include "platform/zencrypt.h"

#include <gtest/gtest.h>

#include <string>

TEST(Zencrypt, MatchesCryptVectors) {
  struct row {
    std::string key, salt, want;
  };
  const row rows[] = {
      {"Hello world!", "saltstring",
       "$6$saltstring$svn8UoSVapNtMuq1ukKS4tPQd8iKwSMHWjl/O817G3uBnIFNjnQJuesI68u4OTLiBFdcbYEdFCoEOfaS35inz1"},
      // The salt is cut to 16 characters.
      {"pw", "abcdefghijklmnopqrstu",
       "$6$abcdefghijklmnop$GRSTFj3H0pZ9BY1uhdqITG.qORbXkTk40qgaa1roNICfs/axSgdNnbKEYghuyLnrmnFXvSE09GdxJbCDOnxdc1"},
      {"admin", "S",
       "$6$S$AnTwIo9UUJ.b8BrrtqXHu8hFXreaAVNQmp6BzoYaG.GdhILLX8ABWmXtvkjguOV9gpdbTeg0.Pap8ja2irr8p1"},
      // A key longer than one digest and one SHA-512 block.
      {std::string(130, 'a'), "x",
       "$6$x$bmhmOu2iPuYn0O6A2CXeZKIF21yfjyr8Z6J6/hQ260hL7bkGX3Tgz.ORZjSJtLuW1uoPpzj6HlPeQfLi499mU1"},
  };
  for (const auto &r : rows) EXPECT_EQ(sha512_crypt(r.key, r.salt), r.want) << r.key;
}

TEST(Zencrypt, FreshSaltEachTime) {
  std::string a = zencrypt("admin"), b = zencrypt("admin");
  ASSERT_TRUE(a.starts_with("$6$")) << a;
  EXPECT_NE(a, b);
  // The hash checks against its own salt.
  std::string salt = a.substr(3, a.find('$', 3) - 3);
  EXPECT_EQ(salt.size(), 16u);
  EXPECT_EQ(sha512_crypt("admin", salt), a);
}
