// The demo community's game: a small Java program that the launcher starts
// through the launch profile, as it would start Minecraft. It shows the player
// it was started for and the server it was sent to, stays a few seconds and
// ends. When the file "crash-next" is in its working folder it removes the
// file and crashes instead, the way a modded game does: a crash report in
// crash-reports/ and a non-zero exit, with the session's token in its log as
// real crash logs have it, so the launcher's redaction has work to do.
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;

public class DemoGame {
  public static void main(String[] args) throws Exception {
    String player = "?";
    String uuid = "?";
    String token = "";
    String build = "?";
    String server = "none";
    for (int i = 0; i < args.length; i++) {
      String arg = args[i];
      String next = i + 1 < args.length ? args[i + 1] : "";
      if (arg.equals("--username")) {
        player = next;
      } else if (arg.equals("--uuid")) {
        uuid = next;
      } else if (arg.equals("--accessToken")) {
        token = next;
      } else if (arg.equals("--build")) {
        build = next;
      } else if (arg.startsWith("--quickPlayMultiplayer=")) {
        server = arg.substring(arg.indexOf('=') + 1);
      }
    }
    System.out.println("Quilmora demo game, build " + build);
    System.out.println("Player: " + player + " (" + uuid + ")");
    System.out.println("Server: " + server);
    System.out.println("Java " + System.getProperty("java.version"));
    System.out.flush();

    Path marker = Paths.get("crash-next");
    if (Files.exists(marker)) {
      Files.delete(marker);
      String report = "---- Minecraft Crash Report ----\n"
          + "Description: Demo crash on request\n\n"
          + "java.lang.IllegalStateException: the demo was told to crash\n"
          + "\tat DemoGame.main(DemoGame.java)\n\n"
          + "-- Session --\nplayer: " + player + "\naccessToken=" + token + "\n";
      Path reports = Paths.get("crash-reports");
      Files.createDirectories(reports);
      Files.write(reports.resolve("crash-demo-client.txt"),
          report.getBytes(StandardCharsets.UTF_8));
      System.err.println("Session: accessToken=" + token);
      System.err.println("java.lang.IllegalStateException: the demo was told to crash");
      System.err.flush();
      System.exit(70);
    }
    Thread.sleep(3000);
    System.out.println("Demo game closed");
  }
}
