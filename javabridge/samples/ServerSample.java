import com.qex.zavel.Zavel;
import com.qex.zavel.ZavelServer;
import java.nio.charset.StandardCharsets;

/**
 * A Java server "JAVAECHO": answers every request with its own parameter and data, and
 * ends after answering "ES" from HUB. Usage:
 * java -cp zavel.jar:zavelsamples.jar -Djava.library.path=DIR ServerSample [NAME]
 */
public class ServerSample {
    public static void main(String[] args) {
        ZavelServer server = new ZavelServer();
        server.orvserver = Zavel.padded(args.length > 0 ? args[0] : "JAVAECHO", 8);
        long started = server.srvInit();
        if (started != 0) {
            System.out.println("srvInit failed: " + started);
            System.exit(1);
        }
        System.out.println("serving");
        for (;;) {
            long got = server.getReq();
            if (got != 0) {
                System.out.printf("getReq failed: 0x%04X%n", got);
                System.exit(1);
            }
            String function = new String(server.orvfunct, StandardCharsets.ISO_8859_1);
            String origin = new String(server.orvresource_origin, StandardCharsets.ISO_8859_1);
            boolean end = function.equals("ES") && origin.equals("HUB     ");
            // Notices that names came or went are not answered.
            if (function.equals("&&") || function.equals("**")) continue;
            server.orvservrc = 0;
            server.orvrparm = server.orvqparm;
            server.orvrepldplen = Math.min(server.orvqparml, server.orvrparml);
            server.orvrdata = server.orvqdata;
            server.orvreplddlen = Math.min(server.orvqdatal, server.orvrdatal);
            if (function.equals("IN") || end) server.orvrepldplen = server.orvreplddlen = 0;
            server.rmtReply();
            if (end) break;
        }
        System.exit(0);
    }
}
