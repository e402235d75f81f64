import com.qex.zavel.Cprb;
import com.qex.zavel.RmtReq;
import java.nio.charset.StandardCharsets;

/**
 * A teller's client: signs on to HUB, sends one echo request to ORVECHO and signs off.
 * Mode 0 sends in this process; mode 1 through a dispatcher of the Java manager.
 * Usage: java -cp zavel.jar:zavelsamples.jar -Djava.library.path=DIR ClientSample [0|1] [TEXT]
 */
public class ClientSample {
    static int send(RmtReq request, String server, String function, byte[] data, int replyRoom) {
        Cprb block = new Cprb();
        block.address(server, function);
        block.orvqdata = data;
        block.orvqdatal = data.length;
        block.orvrdatal = replyRoom;
        block.orvrparml = function.equals("IN") ? 6 : 0;
        request.cprb = block;
        int result = request.sendRequest();
        if (result != 0) return result;
        return (int) (block.orvretcode & 0xFFFF);
    }

    public static void main(String[] args) {
        RmtReq request = new RmtReq();
        request.mode = args.length > 0 ? Integer.parseInt(args[0]) : 0;
        String text = args.length > 1 ? args[1] : "deposit 100.00";
        if (request.mode == 1) {
            int registered = request.registerRequest();
            if (registered != 0) {
                System.out.println("no dispatcher: " + registered);
                System.exit(1);
            }
        }
        int signOn = send(request, "HUB", "IN", new byte[0], 0);
        if (signOn != 0) {
            System.out.printf("sign-on failed: 0x%04X%n", signOn);
            System.exit(1);
        }
        byte[] data = text.getBytes(StandardCharsets.ISO_8859_1);
        int echoed = send(request, "ORVECHO", "EC", data, data.length);
        String back = new String(request.cprb.orvrdata, StandardCharsets.ISO_8859_1);
        System.out.printf("ORVECHO answered 0x%04X: %s%n", echoed, back);
        send(request, "HUB", "EJ", new byte[0], 0);
        if (request.mode == 1) request.unregisterRequest();
        System.exit(echoed == 0 && back.equals(text) ? 0 : 1);
    }
}
